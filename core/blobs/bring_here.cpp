#include "core/blobs/bring_here.hpp"

#include "base/files.hpp"
#include "core/blobs/engines.hpp"

namespace quorvella_core::blobs {

bool bring_here(const db::Db& db, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (quorvella_base::is_file(path)) return true;
  auto engine = engine_for(db);
  if (!engine) return false;
  auto want = engine->want_of(path);
  if (!want) return false;
  engine->get(want->first, want->second, wait);
  return quorvella_base::is_file(path);
}

bool coming_back(const db::Db& db, const std::filesystem::path& path) {
  if (quorvella_base::is_file(path)) return true;
  auto engine = engine_for(db);
  if (!engine) return false;
  auto want = engine->want_of(path);
  if (!want) return false;
  // Offline: nothing is started, so a caller checking many files doesn't queue them all.
  if (engine->halted()) return false;
  auto download = engine->fetching(want->first, want->second);
  if (!download) return false;
  // Still under way counts: the run brings its references here before it reads them.
  return download->outcome().value_or(true);
}

}  // namespace quorvella_core::blobs
