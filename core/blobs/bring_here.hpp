#pragma once
// Making sure a film file is on this computer before it is read, for callers holding the
// database.

#include <chrono>
#include <filesystem>

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::blobs {

// True when a regular file is at `path` on return: at once when one is there; otherwise the
// cloud media engine of `db` downloads it, waited for at most `wait`. False when that database
// has no engine or its engine doesn't know the path. Blocks the thread: call it from the
// blocking pool.
bool bring_here(const db::Db& db, const std::filesystem::path& path, std::chrono::milliseconds wait);
// Never waits: true when the file exists, or when the engine of `db` has brought it or is
// bringing it now (its download is started or joined). False without an engine or one that
// knows the path, when the engine is offline (nothing is started then), or when the download
// ended without the file.
bool coming_back(const db::Db& db, const std::filesystem::path& path);

}  // namespace quorvella_core::blobs
