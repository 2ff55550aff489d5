#pragma once
// Uploads: a picture handed to a film for a discussion or as a reference, from a path or from
// bytes, checked, stored under its content hash and recorded once per film, hash and purpose.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/repo/uploads.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::intake {

// Reads the file on the blocking pool ("That file can't be opened", "That's a folder, not an
// image", the size from its metadata before a byte is read), then `add_bytes`.
runtime::asio::awaitable<Result<repo::uploads::Upload>> add_path(db::Db db, runtime::BlockingPool& pool,
                                                                 std::string project_id, std::filesystem::path path,
                                                                 std::string purpose);
// Prepares and stores the picture and records it, on the blocking pool under the caller's origin.
runtime::asio::awaitable<Result<repo::uploads::Upload>> add_bytes(db::Db db, runtime::BlockingPool& pool,
                                                                  std::string project_id, std::vector<std::byte> bytes,
                                                                  std::string purpose);

}  // namespace quorvella_core::intake
