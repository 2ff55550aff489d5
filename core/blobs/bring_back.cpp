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
    return is_file(path);
  }
  return false;
}

bool coming_back(const fs::path& path) {
  if (is_file(path)) return true;
  for (const auto& engine : live_engines()) {
    auto want = engine->want_of(path);
    if (!want) continue;
    // Offline: nothing is started, so a caller checking many files doesn't queue them all.
    if (engine->halted()) return false;
    auto download = engine->fetching(want->first, want->second);
    if (!download) return false;
    // Only a download that has already brought the file: a press checking its references would
    // otherwise go on with one that isn't here yet.
    auto outcome = download->outcome();
    return outcome && *outcome && is_file(path);
  }
  return false;
}

}  // namespace quorvella_core::blobs
