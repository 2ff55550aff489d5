#pragma once
// The user's home folder: $HOME when absolute, else the password database's; none without either.

#include <filesystem>
#include <optional>

namespace quorvella_app::startup {

std::optional<std::filesystem::path> home_folder();

}  // namespace quorvella_app::startup
