#include "core/blobs/bring_here.hpp"

#include "core/blobs/bring_back.hpp"

namespace quorvella_core::blobs {

// The engines don't record which database they serve; one program has one, and an engine
// answers only for the paths of its own films, so the first that knows the path is its engine.
bool bring_here(const db::Db& /*db*/, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  return bring_back(path, wait);
}

}  // namespace quorvella_core::blobs
