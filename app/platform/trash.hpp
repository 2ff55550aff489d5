#pragma once
// The system Trash (the home's, under the XDG data folder) through GIO.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvella_app::platform {

// Moves the file or folder to the Trash; none, or the failure's text.
std::optional<std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace quorvella_app::platform
