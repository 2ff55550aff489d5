/*
 * Finds the engine by asking the live ones in turn, since no database is given, and judges success
 * by looking at the disk again after the download.
 */
#include "core/blobs/bring_back.hpp"

#include <system_error>

#include "base/files.hpp"
#include "core/blobs/engines.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

using quorvella_base::is_file;

bool bring_back(const fs::path& path, std::chrono::milliseconds wait) {
  if (is_file(path)) return true;
  for (const auto& engine : live_engines()) {
    auto want = engine->want_of(path);
    if (!want) continue;
    engine->get(want->first, want->second, wait);
    // The first engine that knows the path settles the answer; later ones aren't tried, even if no
    // file came.
    return is_file(path);
  }
  return false;
}

}  // namespace quorvella_core::blobs
