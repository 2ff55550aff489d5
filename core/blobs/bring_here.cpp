#include "core/blobs/bring_here.hpp"

#include "base/files.hpp"
#include "core/blobs/bring_back.hpp"
#include "core/blobs/engines.hpp"

namespace quorvella_core::blobs {

bool bring_here(const db::Db& db, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (quorvella_base::is_file(path)) return true;
  auto engine = engine_for(db);
  // An engine registered without its database answers only for its own films' paths.
  if (!engine) return bring_back(path, wait);
  auto want = engine->want_of(path);
  if (!want) return false;
  engine->get(want->first, want->second, wait);
  return quorvella_base::is_file(path);
}

}  // namespace quorvella_core::blobs
