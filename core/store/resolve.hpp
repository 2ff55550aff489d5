#pragma once
// Mapping a media address to a file that lies inside the projects folder.

#include <filesystem>

#include "core/error/error.hpp"

namespace quorvella_core::store {

// The canonical absolute path of `path` (relative to `projects`, or absolute) when it leads to
// a place inside the projects folder, also through links; a file not made yet resolves through
// its deepest existing folder. Anything else, a dangling link included, is refused with "path
// outside the projects folder".
Result<std::filesystem::path> resolve_under(const std::filesystem::path& projects, const std::filesystem::path& path);

}  // namespace quorvella_core::store
