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
// cloud media engine that knows the path downloads it, waited for at most `wait`. False when no
// engine knows it. Blocks the thread: call it from the blocking pool.
bool bring_here(const db::Db& db, const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace quorvella_core::blobs
