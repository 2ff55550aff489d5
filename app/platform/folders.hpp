#pragma once
// The program's folders under the XDG base directories, named by the application identifier.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvella_app::platform {

// The user's home folder: $HOME when absolute, else the password database's; none without either.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier; none without a home.
std::optional<std::filesystem::path> data_folder(std::string_view app_id);
// $XDG_STATE_HOME (else ~/.local/state) + "quorvella/logs"; with no home at all a private folder
// of this process (0700), never a shared one.
std::filesystem::path logs_folder();
// $XDG_CACHE_HOME (else ~/.cache) joined with the identifier; none without a home.
std::optional<std::filesystem::path> cache_folder(std::string_view app_id);

}  // namespace quorvella_app::platform
