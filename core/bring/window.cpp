/*
 * Keeps one process-wide record, under one lock, of the film each database's window shows and of
 * the forks in progress. Forking::begin refuses a film that is open or already forking; opened
 * waits while its film is forking, and the guard's destructor removes the fork, leaves the new id
 * in forked_to and wakes the waiters. Because both sides test and write the record under the same
 * lock, a fork can't slip in between the check and the opening.
 */
#include "core/bring/window.hpp"

#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::bring {

namespace {

// Databases are told apart by the sync context every clone of one `Db` handle shares.
const void* identity(const db::Db& db) { return db.sync_context().ctx.get(); }

using Pair = std::pair<const void*, std::string>;

struct Window {
  std::map<const void*, std::string> open;
  std::set<Pair> forking;
  // The new id from a film's last finished fork, kept after the fork so that a woken window can
  // still read it.
  std::map<Pair, std::string> forked_to;
  std::map<const void*, std::size_t> waiting;
};

struct Record {
  locks::Locked<Window> window;
  std::condition_variable_any changed;
};

Record& record() {
  static Record r;
  return r;
}

// The record's lock as the condition variable takes it.
class Held {
 public:
  // std::condition_variable_any needs only lock and unlock. The guard is empty while the wait
  // sleeps, so the record may be reached through Held only when the lock is held.
  explicit Held(locks::Locked<Window>& w) : w_(w) { lock(); }
  void lock() { g_.emplace(w_.locked()); }
  void unlock() { g_.reset(); }
  Window& operator*() { return **g_; }
  Window* operator->() { return &**g_; }

 private:
  locks::Locked<Window>& w_;
  std::optional<locks::Locked<Window>::Guard> g_;
};

}  // namespace

Result<std::optional<std::string>> opened(const db::Db& db, const std::optional<std::string>& project_id,
                                          std::chrono::milliseconds limit) {
  const void* key = identity(db);
  Record& r = record();
  if (!project_id) {
    Held held(r.window);
    held->open.erase(key);
    return std::optional<std::string>();
  }
  std::string id = *project_id;
  {
    Held held(r.window);
    const Pair pair{key, id};
    if (held->forking.contains(pair)) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      ++held->waiting[key];
      // On a timeout the fork is still listed and forked_to has no entry for it, so the id asked
      // for stands.
      r.changed.wait_until(held, deadline, [&] { return !held->forking.contains(pair); });
      if (--held->waiting[key] == 0) held->waiting.erase(key);
      if (auto to = held->forked_to.find(pair); to != held->forked_to.end()) id = to->second;
    }
    held->open[key] = id;
  }
  BOOST_OUTCOME_TRY(
      db.conn()->execute("UPDATE bring_ins SET seen = 1 WHERE project_id = ?1 AND state = 'done' AND seen = 0", id));
  return std::optional<std::string>(std::move(id));
}

bool is_open(const db::Db& db, std::string_view project_id) {
  Held held(record().window);
  auto it = held->open.find(identity(db));
  return it != held->open.end() && it->second == project_id;
}

std::size_t waiting(const db::Db& db) {
  Held held(record().window);
  auto it = held->waiting.find(identity(db));
  return it == held->waiting.end() ? 0 : it->second;
}

std::optional<Forking> Forking::begin(const db::Db& db, std::string_view project_id) {
  const void* key = identity(db);
  Held held(record().window);
  if (auto it = held->open.find(key); it != held->open.end() && it->second == project_id) return std::nullopt;
  Pair pair{key, std::string(project_id)};
  if (!held->forking.insert(pair).second) return std::nullopt;
  // An id left by an earlier fork of this film must not reach a window that times out on this one.
  held->forked_to.erase(pair);
  return Forking(key, std::string(project_id));
}

// Takes over the duty to end the fork: the source is left not live, so its destructor does
// nothing.
Forking::Forking(Forking&& o) noexcept
    : db_(o.db_),
      project_id_(std::move(o.project_id_)),
      new_id_(std::move(o.new_id_)),
      live_(std::exchange(o.live_, false)) {}

Forking::~Forking() {
  if (!live_) return;
  Record& r = record();
  Held held(r.window);
  Pair pair{db_, project_id_};
  held->forking.erase(pair);
  if (new_id_) held->forked_to[pair] = *new_id_;
  r.changed.notify_all();
}

void Forking::moved(std::string new_id) { new_id_ = std::move(new_id); }

bool came_without(const db::Connection& c, std::string_view project_id, std::string_view hash) {
  auto found = c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM bring_missing WHERE project_id = ?1 AND hash = ?2)",
                                   project_id, hash);
  return found && found.value();
}

}  // namespace quorvella_core::bring
