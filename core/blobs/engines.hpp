#pragma once
// The process-wide list of cloud media engines, for code that holds no engine of its own. It
// holds weak references: an engine that is gone is skipped, and pruned when the next one comes.

#include <memory>
#include <vector>

#include "core/blobs/media.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::blobs {

// Called once for each engine built, with the database it serves (none: it serves no lookup by
// database).
void add_engine(const std::shared_ptr<Media>& engine, const db::Db* db = nullptr);
// The engines that still exist, in the order they were added.
std::vector<std::shared_ptr<Media>> live_engines();
// The first live engine built on `db`'s shared state (paths are not compared).
std::shared_ptr<Media> engine_for(const db::Db& db);

}  // namespace quorvella_core::blobs
