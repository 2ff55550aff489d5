#pragma once
// Forcing written files, and renames inside a folder, to stable storage.

#include <filesystem>

#include "core/error/error.hpp"

namespace quorvella_core::common {

// Flushes the open file `fd` to stable storage.
Result<void> sync(int fd);
// Opens the folder for reading and syncs it, so a rename inside it is durable.
Result<void> sync_dir(const std::filesystem::path& dir);

}  // namespace quorvella_core::common
