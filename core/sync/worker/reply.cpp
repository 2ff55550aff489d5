/*
 * Turns a batch of local changes into the body sent to the server and settles what comes back.
 * mutate_body writes the entries in batch order; answered finds each refused one again by its
 * index there, then folds a canvas, puts the server's row back or sets the change aside, and marks
 * or drops the rest. flag_whole takes a whole batch out of the outbox for a single reason. Both
 * settle in one transaction opened with sync::pull. A Merge that answered returns is meant for
 * offset_merged, which runs in a transaction of its own.
 */
#include "core/sync/worker/reply.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/context.hpp"
#include "core/sync/refused/refused.hpp"
#include "core/sync/worker/positions.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::sync::worker {

namespace json = boost::json;
namespace qs = quorvella_schema;

namespace {

// None for a null pointer, a value that isn't an integer, or one above the int64 maximum:
// 9223372036854775808 gives none, where a bare cast would turn it negative.
std::optional<std::int64_t> signed_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// Null in gives null out, as does a missing key or another type, so lookups chain without checks
// in between. The result points into the caller's JSON and lives no longer than that.
const json::object* member_object(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

refused::Refused refused_of(const Entry& e) { return {e.tbl, e.row_id, e.op, e.project_id, e.changed}; }

// One change_refused per film for changes kept aside: they stay on this computer.
std::vector<hub::events::ChangeRefused> kept_events(const db::Connection& c, const std::vector<Entry>& entries) {
  std::map<std::optional<std::string>, std::vector<refused::Refused>> groups;
  for (const Entry& e : entries) groups[e.project_id].push_back(refused_of(e));
  std::vector<hub::events::ChangeRefused> out;
  for (const auto& [film, group] : groups) out.push_back({film, refused::kept_words(c, group), {}});
  return out;
}

// Puts back the server's row of a refused change, keeping the columns still on their way.
Result<void> roll_back(const db::Connection& c, const Entry& e, const json::object* current) {
  // A table that isn't synced, or a row id that gives no key values, has nothing to put back; both
  // count as done so the batch can still settle.
  const qs::Synced* t = qs::synced(e.tbl);
  if (t == nullptr) return success();
  auto key = apply::key_values(*t, e.row_id);
  if (!key) return success();
  // Other changes to this row may still wait, and what they cover must survive the server's row.
  // answered has already deleted the refused change from the outbox.
  BOOST_OUTCOME_TRY(auto pend, apply::pending_row(c, e.tbl, e.row_id));
  // Holds this one row's repair: a failure below undoes it and leaves what answered did for the
  // other entries.
  BOOST_OUTCOME_TRY(c.exec("SAVEPOINT rollback"));
  const json::object* row = member_object(current, "row");
  const std::optional<std::int64_t> version = current ? signed_of(current->if_contains("version")) : std::nullopt;
  auto put = [&]() -> Result<void> {
    if (row != nullptr) {
      // A row with a file path part its column refuses is never written.
      if (!apply::paths_ok(*t, *row)) return Error::other("a path part isn't safe");
      // True means the local value stays. With only a column called title still waiting, title
      // keeps the local text and the other columns take the server's; a pending whole keeps them
      // all.
      apply::Keep keep = [&](std::string_view column) {
        return pend && (pend->whole || pend->columns.contains(std::string(column)));
      };
      BOOST_OUTCOME_TRY(apply::upsert(c, *t, *key, *row, keep));
      if (version) {
        BOOST_OUTCOME_TRY(apply::set_version(c, e.tbl, e.row_id, *version));
      }
    } else if (!pend) {
      // The reply shows no row and no change of ours is waiting, so the local row goes; with one
      // waiting it stays.
      BOOST_OUTCOME_TRY(apply::delete_row(c, *t, *key));
    }
    BOOST_OUTCOME_TRY(apply::release(c, *t, e.row_id, version.value_or(0)));
    return success();
  };
  // A failed repair is logged and counted as done: passing the error on would end answered's
  // transaction and undo the settling of the whole batch for one row.
  if (auto done = put(); !done) {
    spdlog::error("sync: couldn't put a refused change's row back: {} tbl={} row={}", done.error().to_string(), e.tbl,
                  e.row_id);
    BOOST_OUTCOME_TRY(c.exec("ROLLBACK TO rollback; RELEASE rollback"));
    return success();
  }
  return c.exec("RELEASE rollback");
}

Result<std::vector<std::string>> ids(const db::Connection& c, std::string_view sql, std::string_view id) {
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto one, r.get<std::string>(0));
        out.push_back(std::move(one));
        return success();
      },
      id));
  return out;
}

// Folds this computer's canvas into the one another computer made first at its place. None:
// flagged instead.
Result<std::optional<Merge>> merge_canvas(const db::Connection& c, std::string_view account, const Entry& e,
                                          const std::string& winner, const json::object* current) {
  // Folding a canvas into itself would end in deleting it, as the loser's row goes below. Such a
  // reply, or one for another table, is set aside, and the empty result makes answered report the
  // change as kept.
  if (e.tbl != "canvases" || e.row_id == winner) {
    BOOST_OUTCOME_TRY(flag(c, account, e, "merged_without_winner"));
    return std::optional<Merge>{};
  }
  const qs::Synced* t = qs::synced("canvases");
  if (t == nullptr) return Error::other("canvases isn't synced");
  const json::object* row = member_object(current, "row");
  // The server's canvas row is written only when every path part of it is safe.
  if (row != nullptr && !apply::paths_ok(*t, *row)) row = nullptr;
  BOOST_OUTCOME_TRY(bool here, c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM canvases /*all*/ WHERE id = ?1)", winner));
  // The winner has to come from the reply or be in this database already; otherwise nodes and
  // notes would move to a canvas that isn't there.
  if (row == nullptr && !here) {
    BOOST_OUTCOME_TRY(flag(c, account, e, "merged_without_winner"));
    return std::optional<Merge>{};
  }
  Merge m;
  m.winner = winner;
  // Read before the move: afterwards the loser's nodes carry the winner's id and can't be told
  // from its own.
  BOOST_OUTCOME_TRY(m.node_ids,
                    ids(c, "SELECT id FROM canvas_nodes /*all*/ WHERE canvas_id = ?1 AND parent_id IS NULL", e.row_id));
  BOOST_OUTCOME_TRY(m.note_ids, ids(c,
                                    "SELECT id FROM notes /*all*/ WHERE canvas_id = ?1 AND node_id IS NULL AND image_id "
                                    "IS NULL",
                                    e.row_id));
  // The winner's row may be written only further down, so for a while nodes and notes can point at
  // a canvas not yet here. This puts SQLite's foreign key checks off until the commit.
  BOOST_OUTCOME_TRY(c.exec("PRAGMA defer_foreign_keys = ON"));
  BOOST_OUTCOME_TRY(c.execute("UPDATE canvas_nodes SET canvas_id = ?2 WHERE canvas_id = ?1", e.row_id, winner));
  BOOST_OUTCOME_TRY(c.execute("UPDATE notes SET canvas_id = ?2 WHERE canvas_id = ?1", e.row_id, winner));
  // OR IGNORE leaves behind a view that would clash with one the winner already has; the next
  // statement deletes such leftovers, so the winner's stays.
  BOOST_OUTCOME_TRY(c.execute("UPDATE OR IGNORE canvas_views SET canvas_id = ?2 WHERE canvas_id = ?1", e.row_id, winner));
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM canvas_views WHERE canvas_id = ?1", e.row_id));
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM canvas_revisions WHERE canvas_id = ?1", e.row_id));
  BOOST_OUTCOME_TRY(apply::delete_row(c, *t, apply::Key{json::value(e.row_id)}));
  // After the loser is gone: one canvas holds a place.
  if (row != nullptr) {
    BOOST_OUTCOME_TRY(apply::upsert(c, *t, apply::Key{json::value(winner)}, *row, {}));
    if (auto v = current ? signed_of(current->if_contains("version")) : std::nullopt) {
      BOOST_OUTCOME_TRY(apply::set_version(c, "canvases", winner, *v));
    }
  }
  spdlog::info("sync: another Mac made this place's canvas first; this one's nodes and notes moved onto it canvas={} "
               "winner={}",
               e.row_id, winner);
  return std::optional<Merge>(std::move(m));
}

}  // namespace

json::object change_of(const Entry& e) {
  json::object o;
  o["entity"] = e.tbl;
  o["entity_id"] = e.row_id;
  o["op"] = e.op;
  // A changed text that is absent or doesn't parse goes out as a null row, not as an error.
  json::value row;
  if (e.changed)
    if (auto parsed = quorvella_base::json::parse_strict(*e.changed)) row = std::move(parsed).value();
  o["row"] = std::move(row);
  o["origin"] = e.origin;
  // base_version is left out when there is none, while a user table's project_id is sent even as
  // null. For other scopes the batch's own project in mutate_body says which film it is.
  if (e.base_version) o["base_version"] = *e.base_version;
  const qs::Synced* t = qs::synced(e.tbl);
  if (t != nullptr && t->scope == qs::Scope::User)
    o["project_id"] = e.project_id ? json::value(*e.project_id) : json::value(nullptr);
  return o;
}

// The changes must keep the order of b.entries, because the server names a refused one by index
// and answered uses that index on b.entries directly. An empty batch gets the origin "unknown" and
// a null first_sent_at.
json::object mutate_body(const Batch& b) {
  json::object o;
  o["project"] = b.project ? json::value(*b.project) : json::value(nullptr);
  o["mutation_id"] = b.id;
  o["origin"] = b.entries.empty() ? std::string("unknown") : b.entries.front().origin;
  // The smallest sent_at compared as text, skipping entries without one: of 10:00 and 09:30 on one
  // day, 09:30 is taken. This holds only while the texts share one format.
  std::optional<std::string> first;
  for (const Entry& e : b.entries)
    if (e.sent_at && (!first || *e.sent_at < *first)) first = e.sent_at;
  o["first_sent_at"] = first ? json::value(*first) : json::value(nullptr);
  json::array changes;
  for (const Entry& e : b.entries) changes.push_back(change_of(e));
  o["changes"] = std::move(changes);
  return o;
}

// Leaves the outbox alone: answered and flag_whole delete the entry there before they come here.
// An entry of a table that isn't synced is recorded, with nothing to release.
Result<void> flag(const db::Connection& c, std::string_view account, const Entry& e, std::string_view reason) {
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO sync_flagged (at, account_id, project_id, tbl, row_id, op, changed, reason) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8)",
      db::now(), account, e.project_id, e.tbl, e.row_id, e.op, e.changed, reason));
  if (const qs::Synced* t = qs::synced(e.tbl)) {
    BOOST_OUTCOME_TRY(apply::release(c, *t, e.row_id, 0));
  }
  return success();
}

Result<Touched> flag_whole(const db::Db& db, std::string_view account, const Batch& b, std::string_view reason) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  // Comes before the first write, so that what follows counts as pulled and isn't sent again.
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_outbox WHERE batch_id = ?1", b.id));
  Touched touched;
  for (const Entry& e : b.entries) {
    BOOST_OUTCOME_TRY(flag(c, account, e, reason));
    touched.add(e.project_id, e.tbl, e.row_id);
  }
  const bool lost_rights = reason == "not_member" || reason == "view_only";
  if (b.project && lost_rights) {
    BOOST_OUTCOME_TRY(mark_snapshot(c, account, *b.project));
  }
  if (b.project && reason == "view_only") {
    BOOST_OUTCOME_TRY(auto name, c.query_optional<std::string>("SELECT name FROM projects WHERE id = ?1", *b.project));
    // The set drops repeats, since one note may have several entries in a batch. Entries of other
    // tables are flagged too but not named in the event.
    std::set<std::string> ids;
    for (const Entry& e : b.entries)
      if (e.tbl == "notes" || e.tbl == "canvas_nodes") ids.insert(e.row_id);
    touched.events.push_back(hub::events::ChangeRefused{
        b.project, fmt::format("You can view {}. Your changes weren't kept.", name.value_or("this film")),
        std::vector<std::string>(ids.begin(), ids.end())});
  } else if (!b.entries.empty()) {
    // Whatever else is set aside stays here and is said so, or the status would read "saved".
    for (auto& e : kept_events(c, b.entries)) touched.events.push_back(std::move(e));
  }
  BOOST_OUTCOME_TRY(tx.commit());
  return touched;
}

// Refused entries are handled first and leave the outbox by seq, so the later update or drop by
// batch id can't take them for accepted ones. A reply that isn't an object counts as one with
// nothing refused and no place in the history.
Result<std::pair<Touched, std::vector<Merge>>> answered(const db::Db& db, std::string_view account, const Batch& b,
                                                        const json::value& reply) {
  Touched touched;
  std::vector<Merge> merges;
  std::vector<refused::Refused> put_back;
  std::vector<Entry> kept;

  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));

  const json::object* r = reply.is_object() ? &reply.as_object() : nullptr;
  const std::int64_t last = r ? signed_of(r->if_contains("last_seq")).value_or(0) : 0;
  const bool has_first = r != nullptr && signed_of(r->if_contains("first_seq")).has_value();

  const json::value* rejected = r ? r->if_contains("rejected") : nullptr;
  if (rejected != nullptr && rejected->is_array()) {
    for (const json::value& item : rejected->as_array()) {
      if (!item.is_object()) continue;
      const json::object& o = item.as_object();
      const auto index = signed_of(o.if_contains("index"));
      // With 3 entries only 0, 1 and 2 pass; any other index would read outside the batch.
      if (!index || *index < 0 || *index >= static_cast<std::int64_t>(b.entries.size())) continue;
      const Entry& e = b.entries[static_cast<std::size_t>(*index)];
      const json::value* rv = o.if_contains("reason");
      const std::string reason = rv && rv->is_string() ? std::string(rv->as_string()) : std::string("refused");
      const json::object* current = member_object(&o, "current");
      BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_outbox WHERE seq = ?1", e.seq));
      const json::value* into = o.if_contains("merged_into");
      // A "merged" answer without a text in merged_into falls through to the last branch and is
      // kept aside.
      if (reason == "merged" && into != nullptr && into->is_string()) {
        BOOST_OUTCOME_TRY(auto m, merge_canvas(c, account, e, std::string(into->as_string()), current));
        if (m)
          merges.push_back(std::move(*m));
        else
          kept.push_back(e);
      } else if (reason == "taken" || reason == "changed" || reason == "not_owner" || reason == "full_access") {
        spdlog::warn("sync: the server refused a change; the server's row is back on screen tbl={} row={} reason={}",
                     e.tbl, e.row_id, reason);
        // These four reasons give way to the server: the change is noted here and its row is then
        // overwritten. Any other reason leaves the local row and records the change in
        // sync_flagged.
        BOOST_OUTCOME_TRY(c.execute(
            "INSERT INTO sync_rejected (at, project_id, tbl, row_id, op, changed, reason) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7)",
            db::now(), e.project_id, e.tbl, e.row_id, e.op, e.changed, reason));
        BOOST_OUTCOME_TRY(roll_back(c, e, current));
        put_back.push_back(refused_of(e));
      } else {
        spdlog::warn("sync: the server wouldn't take a change; it stays on this Mac (sync_flagged) tbl={} row={} reason={}",
                     e.tbl, e.row_id, reason);
        BOOST_OUTCOME_TRY(flag(c, account, e, reason));
        kept.push_back(e);
      }
      touched.add(e.project_id, e.tbl, e.row_id);
    }
  }
  for (auto& e : refused::events(c, put_back)) touched.events.push_back(std::move(e));
  for (auto& e : kept_events(c, kept)) touched.events.push_back(std::move(e));

  // Without a first_seq there is no place in the history for a pull to reach, so the rest of the
  // batch leaves at once.
  bool drop_now = !has_first;
  if (has_first) {
    // The rest waits in the outbox under last until the cursor gets there. With last 42 and a
    // cursor at 40 it stays; at 45 the pull has already gone by, so it has to be dropped here. A
    // batch without a project is measured by the account's own cursor, kept under the empty name.
    BOOST_OUTCOME_TRY(c.execute("UPDATE sync_outbox SET reply_seq = ?1 WHERE batch_id = ?2", last, b.id));
    BOOST_OUTCOME_TRY(auto at, cursor_in(c, account, b.project.value_or("")));
    drop_now = at >= last;
  }
  if (drop_now) {
    BOOST_OUTCOME_TRY(auto gone, apply::drop_batch(c, b.id, has_first ? last : 0));
    BOOST_OUTCOME_TRY(auto moved, apply::release_gone(c, gone));
    for (const auto& [tbl, row_id] : moved) {
      // A released row takes the film of its own entry, which matters when the batch has no
      // project; a row without an entry here falls back to the batch's.
      std::optional<std::string> film = b.project;
      for (const Entry& e : b.entries)
        if (e.tbl == tbl && e.row_id == row_id) film = e.project_id;
      touched.add(film, tbl, row_id);
    }
  }
  BOOST_OUTCOME_TRY(tx.commit());
  return std::pair{std::move(touched), std::move(merges)};
}

// Only top-level nodes decide whether the groups overlap; the free notes are shifted along but
// aren't measured. With no live node on either side nothing moves.
Result<void> offset_merged(const db::Db& db, const Merge& m) {
  struct Box {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    // The first call replaces the zeros: growing from them would stretch the box to the origin, so
    // a lone node at 500,500 would seem to start at 0,0.
    void add(double l, double t, double r, double b) {
      if (!any) {
        *this = {l, t, r, b, true};
        return;
      }
      left = std::min(left, l);
      top = std::min(top, t);
      right = std::max(right, r);
      bottom = std::max(bottom, b);
    }
  };
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  Box moved, own;
  const std::set<std::string> moving(m.node_ids.begin(), m.node_ids.end());
  // Sizes below 200 count as 200, so a node 50 wide at x 100 reaches to 300.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT id, x, y, x + max(w, ?2), y + max(h, ?2) FROM live_canvas_nodes WHERE canvas_id = ?1 AND parent_id IS "
      "NULL",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(double x, r.get<double>(1));
        BOOST_OUTCOME_TRY(double y, r.get<double>(2));
        BOOST_OUTCOME_TRY(double right, r.get<double>(3));
        BOOST_OUTCOME_TRY(double bottom, r.get<double>(4));
        (moving.contains(id) ? moved : own).add(x, y, right, bottom);
        return success();
      },
      m.winner, 200.0));
  const bool overlap = moved.any && own.any && own.top < moved.bottom && own.left < moved.right &&
                       moved.left < own.right && moved.top < own.bottom;
  if (overlap) {
    // Puts the group's left edge 80 past the winner's right edge: own.right 1000 and moved.left
    // 300 give 780, and 300 + 780 is 1080. One dx for all keeps their places relative to one
    // another.
    const double dx = own.right + 80.0 - moved.left;
    for (const std::string& id : m.node_ids) {
      BOOST_OUTCOME_TRY(c.execute("UPDATE canvas_nodes SET x = x + ?2 WHERE id = ?1 AND deleted_at IS NULL", id, dx));
    }
    for (const std::string& id : m.note_ids) {
      BOOST_OUTCOME_TRY(c.execute("UPDATE notes SET x = x + ?2 WHERE id = ?1 AND deleted_at IS NULL", id, dx));
    }
  }
  BOOST_OUTCOME_TRY(tx.commit());
  return success();
}

}  // namespace quorvella_core::sync::worker
