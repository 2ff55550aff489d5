#include "core/blobs/bring_back.hpp"

#include <system_error>

#include "core/blobs/engines.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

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
    auto download = engine->fetching(want->first, want->second);
    return download && download->outcome().value_or(false) && is_file(path);
  }
  return false;
}

}  // namespace quorvella_core::blobs
