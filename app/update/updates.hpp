#pragma once
// The program's self-update: one `Updates` per process (managed state of the shell) holds the
// schedule, the hub once the composition root has made it, and the one-look permit. The tick
// loop looks when the schedule says so; the sync watch follows the sync engine's state; a look
// fetches the feed, judges it, downloads, verifies and installs the new version into the
// installed tree. Log lines begin "update: ".

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/error.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/update/schedule.hpp"

namespace quorvella_core::runtime {
class Runtime;
}
namespace quorvella_app::platform {
class State;
}

namespace quorvella_app::update {

namespace u = quorvella_core::update;

// What the updater is built from.
struct Config {
  std::string host;     // scheme, host and port of the feed; https, or http on a loopback host
  std::string key;      // the Base64 of the minisign public-key file
  std::string ca_file;  // trusted beside the system's; empty for none
  std::string platform;  // "linux-x86_64" or "linux-aarch64"
  std::filesystem::path program;  // the running program (resolved), which names the installed tree
  std::optional<std::filesystem::path> data_folder;  // where "update-feed-seen" lives
  std::string running;  // this program's version
};

// This build's: its host, key and CA, this machine's platform, /proc/self/exe, `version`.
Config built_in(std::optional<std::filesystem::path> data_folder);
// "linux-x86_64" or "linux-aarch64".
std::string_view platform_key();

// Starts `program` with "--relaunched" and begins quitting; an error when it couldn't start.
using Relaunch = std::function<quorvella_core::Result<void>(const std::filesystem::path& program)>;
using Now = std::function<u::Instant()>;

class Updates {
 public:
  Updates(quorvella_core::runtime::Runtime& runtime, Config config, u::Timing timing, Now now, Relaunch relaunch);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The version installed and waiting for a restart.
  std::optional<std::string> ready() const;

  quorvella_core::locks::Locked<u::Schedule> schedule;
  const Config config;
  const Now now;
  const Relaunch relaunch;
  quorvella_core::runtime::Runtime& runtime;
  // Set once a restart started: a second "update_now" meanwhile starts no second copy.
  std::atomic<bool> restarting{false};

  // The set-once hub; the first one stays.
  bool set_hub(const quorvella_core::hub::Hub& hub);
  std::optional<quorvella_core::hub::Hub> hub() const;

  struct Permit;
  // Waits for the one-look permit, in arrival order; it goes back when the answer goes.
  boost::asio::awaitable<std::shared_ptr<Permit>> permit();

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// Makes `Updates`, registers it in `state` and spawns the tick loop. First in the set-up.
std::shared_ptr<Updates> start(platform::State& state, quorvella_core::runtime::Runtime& runtime, Config config,
                               Relaunch relaunch, u::Timing timing = {}, Now now = u::Clock::now);
// Gives `Updates` the hub, announces an update already waiting and starts the sync watch.
void attach(platform::State& state, const quorvella_core::hub::Hub& hub);

// The path of "update-feed-seen"; none without a data folder.
std::optional<std::filesystem::path> seen_file(const Config& config);
// The feed date seen: none for no file, no data folder, or text that isn't a decimal integer.
std::optional<std::int64_t> read_seen(const std::optional<std::filesystem::path>& file);

// One look, one at a time.
boost::asio::awaitable<u::LookOutcome> look(std::shared_ptr<Updates> updates);

// A look on demand, then the restart into a ready version: true when restarting, false when
// nothing is newer, else the one text the page shows.
boost::asio::awaitable<quorvella_base::Outcome<bool, std::string>> now(std::shared_ptr<Updates> updates);

inline constexpr std::string_view couldnt_restart =
    "The update is installed, but Quorvella couldn't restart. Quit and open it again.";

}  // namespace quorvella_app::update
