#pragma once
// The program's folders under the XDG base directories, named by the application identifier.

#include <filesystem>
#include <string_view>

namespace quorvella_app::platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
std::filesystem::path data_folder(std::string_view app_id);
// $XDG_STATE_HOME (else ~/.local/state) + "quorvella/logs".
std::filesystem::path logs_folder();
// $XDG_CACHE_HOME (else ~/.cache) joined with the identifier.
std::filesystem::path cache_folder(std::string_view app_id);

}  // namespace quorvella_app::platform
