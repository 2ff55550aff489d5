#pragma once
// The process entry: logging, the data folder, claim or hand-over, then the shell's loop.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/assets.hpp"
#include "app/platform/gtk_shell.hpp"
#include "core/account/cloud.hpp"
#include "core/db/db.hpp"

namespace quorvella_app {

// Answers the process status. `assets` is the page the window shows (the program's embedded build);
// `cloud` the account service it signs in at, the build's configured one when none.
int main(int argc, char** argv, std::shared_ptr<const platform::AssetTable> assets = nullptr,
         std::optional<quorvella_core::account::BuiltIn> cloud = std::nullopt);

// The claim, or none when this copy ends with status 0 (handed over, or the folder stayed held
// past the deadline). A claim failure other than a held folder goes to `failure`.
struct Claimed {
  bool end = false;
  std::optional<quorvella_core::db::Claim> claim;
};
Claimed claim_or_hand_over(const std::filesystem::path& folder, bool relaunched, std::optional<std::string>& failure);

namespace startup {
// The run-loop handler (an exit request without a code starts quitting) and, ahead of the
// configuration's own set-up, the menu, close and tap handlers; all quit against `flag`, which
// must outlive the shell.
void wire(platform::ShellConfig& config, std::atomic<bool>& flag);
}  // namespace startup

}  // namespace quorvella_app
