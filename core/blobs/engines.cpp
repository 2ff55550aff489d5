#include "core/blobs/engines.hpp"

#include <algorithm>

#include "core/db/db.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::blobs {

namespace {

// A database is told apart by the state its clones share.
const void* identity(const db::Db& db) { return db.sync_context().ctx.get(); }

struct Entry {
  std::weak_ptr<Media> engine;
  const void* db = nullptr;
};

// Locked only to append, to prune and to copy; no other lock is taken while it is held.
locks::Locked<std::vector<Entry>>& engines() {
  static locks::Locked<std::vector<Entry>> list;
  return list;
}

}  // namespace

void add_engine(const std::shared_ptr<Media>& engine, const db::Db* db) {
  auto list = engines().locked();
  std::erase_if(*list, [](const Entry& e) { return e.engine.expired(); });
  list->push_back(Entry{engine, db ? identity(*db) : nullptr});
}

std::vector<std::shared_ptr<Media>> live_engines() {
  std::vector<std::shared_ptr<Media>> out;
  auto list = engines().locked();
  for (const auto& e : *list) {
    if (auto engine = e.engine.lock()) out.push_back(std::move(engine));
  }
  return out;
}

std::shared_ptr<Media> engine_for(const db::Db& db) {
  const void* key = identity(db);
  auto list = engines().locked();
  for (const auto& e : *list) {
    if (e.db != key) continue;
    if (auto engine = e.engine.lock()) return engine;
  }
  return nullptr;
}

}  // namespace quorvella_core::blobs
