#pragma once
// Whether a picture file that is not here will never arrive.

#include <filesystem>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::blobs {

// False when a file exists at `path`. For a file missing from an account film, named by its
// content hash, true only when the film came into the account without it; every other missing
// file is gone for good. Writes nothing; a failed read of the film is passed up, and a failed
// read of what it came without counts as not without it (the file is still waited for).
Result<bool> file_gone(const db::Connection& c, std::string_view project_id, const std::filesystem::path& path);

}  // namespace quorvella_core::blobs
