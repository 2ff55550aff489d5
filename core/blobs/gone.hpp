#pragma once
// Whether a picture file that is not here will never arrive.

#include <filesystem>
#include <string_view>

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::blobs {

// False when a file exists at `path`. For a file missing from an account film, named by its
// content hash, true only when the film came into the account without it; every other missing
// file is gone for good. Writes nothing and never fails, so one file can't fail a whole listing:
// a failed read of the film counts as a film outside any account (gone), and a failed read of
// what it came without as not without it (the file is still waited for).
bool file_gone(const db::Connection& c, std::string_view project_id, const std::filesystem::path& path);

}  // namespace quorvella_core::blobs
