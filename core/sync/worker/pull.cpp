// Pulling: the account's films and per-person rows, a film page by page, and films taken whole.
#include "core/sync/worker/pull.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/blobs/retry_refused.hpp"
#include "core/bring/drive/fork_local.hpp"
#include "core/reads/settings.hpp"
#include "core/sharing/photos.hpp"
#include "core/sharing/shares.hpp"
#include "core/sync/context.hpp"
#include "core/sync/worker/engine.hpp"
#include "core/sync/worker/positions.hpp"
#include "core/sync/worker/snapshot.hpp"
#include "core/workspaces/workspaces.hpp"

namespace quorvella_core::sync::worker {

namespace json = boost::json;
namespace qs = quorvella_schema;

namespace {

// Null for anything but an object. `text_in` and `integer_in` accept that null, so a malformed
// answer reads as one with missing fields and needs no check at each step.
const json::object* object_of(const json::value& v) { return v.is_object() ? &v.as_object() : nullptr; }

std::optional<std::string> text_in(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// The parser may hold a whole number as signed or unsigned. An unsigned one too large for 64
// signed bits counts as missing, since the cast would turn it negative; so does a number with a
// fraction or an exponent.
std::optional<std::int64_t> integer_in(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// Without a Retry-After `wait_seconds` stays empty, and `next_wait` falls back on its own backoff.
Stop retry_of(const net::Resp& r) {
  Stop s{Stop::Kind::retry, {}, r.status, std::nullopt};
  if (r.retry_after) s.wait_seconds = static_cast<std::uint32_t>(r.retry_after->count());
  return s;
}

std::string error_of(const net::Resp& r) { return text_in(object_of(r.body), "error").value_or(""); }

// Posting to its own executor puts this coroutine behind the work already queued there, so a long
// pull doesn't keep other tasks waiting from slice to slice.
boost::asio::awaitable<void> yield_once() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Runs inside the slice's transaction, so the kept change and the cursor that passes it are stored
// together. The same `seq` deferred again updates only the error; the stored change stays.
Result<void> defer(const db::Connection& c, const std::optional<std::string>& film, std::int64_t seq,
                   const json::value& change, const std::string& why) {
  spdlog::warn("sync: a pulled change couldn't be applied yet; kept to try again seq={} entity={} why={}", seq,
               text_in(object_of(change), "entity").value_or(""), why);
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO sync_deferred (project_id, seq, change, error) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (project_id, "
      "seq) DO UPDATE SET error = excluded.error",
      film.value_or(""), seq, quorvella_base::json::write(change), why));
  return success();
}

}  // namespace

// Escapes everything but the unreserved characters, so an id can't break up the query: `a&b` goes
// out as `a%26b`.
std::string query_value(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Changes of the account's own history have no film given, so it is looked for in the change, then
// through the canvas its row names. A lookup that fails or finds nothing gives none.
std::optional<std::string> project_for(const db::Connection& c, const std::optional<std::string>& film,
                                       const json::value& change) {
  if (film) return film;
  const json::object* o = object_of(change);
  if (auto p = text_in(o, "project_id")) return p;
  const json::value* row = o ? o->if_contains("row") : nullptr;
  if (auto canvas = row != nullptr ? text_in(object_of(*row), "canvas_id") : std::nullopt) {
    auto p = c.query_optional<std::string>("SELECT project_id FROM canvases /*all*/ WHERE id = ?1", *canvas);
    if (p) return p.value();
  }
  return std::nullopt;
}

// A condition to be put into a larger statement. Both forms mention ?2, so the caller binds the
// film there in either case; for the account's own history it is bound as null, which makes `?2 IS
// NULL` true.
std::string history_of(const std::optional<std::string>& film) {
  if (film) return fmt::format("tbl NOT IN {} AND project_id = ?2", apply::user_tables());
  return fmt::format("?2 IS NULL AND tbl IN {}", apply::user_tables());
}

// True means the row was written, false that the change was held or left out, so there is nothing
// to announce. An error makes `apply_slice` undo the change and defer it, while `retry_deferred`
// leaves it waiting. `pending` must match the outbox as it is now, or changes are held for rows
// that have already left it.
Result<bool> apply_one(const db::Connection& c, std::string_view account, const std::optional<std::string>& film,
                       const json::value& change, std::int64_t seq, const apply::Pending& pending) {
  const json::object* o = object_of(change);
  const std::string table = text_in(o, "entity").value_or("");
  const qs::Synced* t = qs::synced(table);
  if (t == nullptr) return Error::other(fmt::format("unknown table {}", table));
  const std::string id = text_in(o, "entity_id").value_or("");
  auto key = apply::key_values(*t, id);
  if (!key) return Error::other("bad key");
  // A per-person row travels only in its person's own history and is only ever this person's:
  // whatever a peer sends, nobody else's settings or notifications land here, nor does a film's
  // history carry ours (nor do such rows wait to be tried again).
  if (t->scope == qs::Scope::User) {
    // The key's values stand in the order of the table's key columns, so the position of `user_id`
    // finds the owner. A table without that column gives a position past the end and no owner, and
    // the row is left out.
    const auto at = static_cast<std::size_t>(std::find(t->key.begin(), t->key.end(), std::string_view("user_id")) -
                                             t->key.begin());
    const json::value* owner = at < key->size() ? &(*key)[at] : nullptr;
    if (film || owner == nullptr || !owner->is_string() || owner->as_string() != account) {
      spdlog::warn("sync: a pulled per-person row that isn't this person's own was left out seq={} entity={}", seq, table);
      return false;
    }
  }
  const json::value* rv = o ? o->if_contains("row") : nullptr;
  const json::object empty;
  const json::object& values = rv != nullptr && rv->is_object() ? rv->as_object() : empty;
  // Comes before the first write and fails the whole change, so the row's other columns aren't
  // stored either.
  if (!apply::paths_ok(*t, values)) return Error::other("a path part isn't safe");
  auto it = pending.find({table, id});
  const apply::Pend* pend = it == pending.end() ? nullptr : &it->second;
  // Recorded before the cases below, so a change that is held still marks the row with its `seq`.
  // If a later step fails, the caller's savepoint takes this back too.
  BOOST_OUTCOME_TRY(apply::set_version(c, table, id, seq));
  const std::string op = text_in(o, "op").value_or("update");
  if (op == "delete") {
    if (pend != nullptr) {
      // The row still has changes of its own waiting, so it isn't deleted now; the deletion is
      // held under the column name "*" with no value.
      BOOST_OUTCOME_TRY(apply::hold(c, table, id, "*", std::nullopt, seq));
      return false;
    }
    BOOST_OUTCOME_TRY(apply::delete_row(c, *t, *key));
    return true;
  }
  if (pend != nullptr && pend->whole) {
    // With the whole row pending no column is written: each value is held and the local row stays
    // as it is.
    for (const auto& [k, v] : values) {
      BOOST_OUTCOME_TRY(apply::hold(c, table, id, k, v, seq));
    }
    return false;
  }
  if (pend != nullptr)
    for (const auto& [k, v] : values)
      if (pend->columns.contains(std::string(k))) {
        // Only the columns with a change waiting are held; the others are written below. If a row
        // has its title pending and the change carries title and colour, the title is held and the
        // colour lands now.
        BOOST_OUTCOME_TRY(apply::hold(c, table, id, k, v, seq));
      }
  // The same test as the loop above, handed to the writers: a column held there must be one they
  // leave alone, or the pulled value would overwrite the local edit.
  apply::Keep keep = [pend](std::string_view column) {
    return pend != nullptr && pend->columns.contains(std::string(column));
  };
  if (op == "insert") {
    BOOST_OUTCOME_TRY(apply::upsert(c, *t, *key, values, keep));
  } else {
    BOOST_OUTCOME_TRY(bool missing, apply::update(c, *t, *key, values, keep));
    // An update can arrive before the row it belongs to. The error sends it to `sync_deferred`,
    // where `retry_deferred` tries it again once the row may have come.
    if (missing) return Error::other("no such row here");
  }
  return true;
}

// Applies changes from index `from` until the time is up, in one transaction on the writing
// connection. The deadline isn't looked at for the first change, so a slice that has work moves
// `next` forward and the loop in `apply_changes` ends.
Result<Slice> apply_slice(const db::Db& db, std::string_view account, const std::optional<std::string>& film,
                          const json::array& changes, std::size_t from) {
  auto w = db.conn();
  // Taken once the connection is in hand, so time spent waiting for it doesn't eat into the slice.
  const auto held = std::chrono::steady_clock::now();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, film));
  const auto deadline = slice_deadline(held);
  Slice out;
  std::int64_t last = 0;
  std::size_t i = from;
  std::optional<std::string> last_batch;  // the own batch the change before came back in
  for (; i < changes.size(); ++i) {
    const json::value& change = changes[i];
    const json::object* o = object_of(change);
    const json::value* mine = o != nullptr ? o->if_contains("mine") : nullptr;
    std::optional<std::string> batch = text_in(o, "mutation_id");
    // Only an explicit `mine: false` rules out a batch with the right prefix; a change without
    // `mine` counts as an own one.
    if (!batch || !batch->starts_with("bat_") || (mine != nullptr && mine->is_bool() && !mine->as_bool()))
      batch.reset();
    // An own batch comes back whole in one slice: its first change takes its rows out of the
    // outbox, so until its last one lands an Undo would read a version the server has passed.
    if (i != from && std::chrono::steady_clock::now() >= deadline && !(batch && batch == last_batch)) break;
    const auto seq = integer_in(o, "seq");
    // Without a `seq` the change has no place in the history: it is neither applied nor deferred,
    // and it doesn't move the cursor.
    if (!seq) continue;
    last_batch = batch;
    if (batch) {
      // The first change of an own batch takes the batch's rows out of the outbox. For the later
      // ones there is normally nothing left to drop, and the reading below is skipped.
      BOOST_OUTCOME_TRY(auto gone, apply::drop_batch(c, *batch, *seq));
      if (!gone.empty()) {
        // Read again before this change is applied. With the old set its columns would still look
        // pending, and the person's own change would be held back on its return.
        BOOST_OUTCOME_TRY(pending, apply::pending(c, film));
        // With the outbox rows gone, the values held because of them can be released; the rows
        // this changes are announced along with the pulled ones.
        BOOST_OUTCOME_TRY(auto changed, apply::release_gone(c, gone));
        for (const auto& [tbl, row_id] : changed) out.touched.add(project_for(c, film, change), tbl, row_id);
      }
    }
    // One savepoint for each change, so a change that fails halfway is undone alone and the rest
    // of the slice stays.
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("pulled"));
    auto applied = apply_one(c, account, film, change, *seq, pending);
    if (applied) {
      if (applied.value())
        out.touched.add(project_for(c, film, change), text_in(o, "entity").value_or(""),
                        text_in(o, "entity_id").value_or(""));
      BOOST_OUTCOME_TRY(std::move(sp).release());
    } else {
      { auto dropped = std::move(sp); }
      // The savepoint is closed by now, so this entry isn't rolled back together with the change
      // it keeps.
      BOOST_OUTCOME_TRY(defer(c, film, *seq, change, applied.error().to_string()));
    }
    // A deferred change counts as taken too. The cursor goes past it, and from then on it is tried
    // from `sync_deferred`, not pulled again.
    last = *seq;
    out.took = true;
  }
  if (out.took) {
    // In the same transaction as the changes, so a crash can't leave the cursor ahead of the rows
    // or behind them. After changes 11, 12 and 13 it stands at 13, and answered outbox rows with a
    // `reply_seq` up to 13 leave below.
    BOOST_OUTCOME_TRY(set_cursor(c, account, film.value_or(""), last));
    // The answered rows this history has now passed leave the outbox, releasing their holds.
    BOOST_OUTCOME_TRY(auto gone, apply::drop_outbox(c,
                                                   fmt::format("DELETE FROM sync_outbox WHERE reply_seq IS NOT NULL "
                                                               "AND reply_seq <= ?1 AND batch_id IS NOT NULL AND {} "
                                                               "RETURNING tbl, row_id, reply_seq",
                                                               history_of(film)),
                                                   last, film));
    BOOST_OUTCOME_TRY(auto changed, apply::release_gone(c, gone));
    for (const auto& [tbl, id] : changed) out.touched.add(film, tbl, id);
  }
  // The index where the next slice begins; it equals the size of the list when all of it has been
  // gone through.
  out.next = i;
  BOOST_OUTCOME_TRY(tx.commit());
  return out;
}

// Tries the kept changes of one history in the order of their `seq`, as a later one may need the
// row an earlier one makes. The list is read in full first, so the deletes below don't touch a
// table that is still being read.
Result<Touched> retry_deferred(const db::Db& db, std::string_view account, const std::optional<std::string>& film) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  std::vector<std::pair<std::int64_t, std::string>> waiting;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT seq, change FROM sync_deferred WHERE project_id = ?1 ORDER BY seq",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto seq, r.get<std::int64_t>(0));
        BOOST_OUTCOME_TRY(auto text, r.get<std::string>(1));
        waiting.emplace_back(seq, std::move(text));
        return success();
      },
      film.value_or("")));
  Touched touched;
  if (waiting.empty()) return touched;
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, film));
  std::size_t left = 0;
  for (const auto& [seq, text] : waiting) {
    auto change = quorvella_base::json::parse_strict(text);
    if (!change) continue;
    const json::object* o = object_of(change.value());
    const std::string entity = text_in(o, "entity").value_or("");
    const std::string id = text_in(o, "entity_id").value_or("");
    BOOST_OUTCOME_TRY(auto version, apply::version(c, entity, id));
    // A newer change has reached this row since. With version 20 here, a deferred change of 15
    // would bring back old values, so it is dropped untried.
    if (version && *version > seq) {
      BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_deferred WHERE project_id = ?1 AND seq = ?2", film.value_or(""), seq));
      continue;
    }
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("deferred"));
    auto applied = apply_one(c, account, film, change.value(), seq, pending);
    if (!applied) {
      ++left;
      continue;  // the guard rolls the change back
    }
    BOOST_OUTCOME_TRY(std::move(sp).release());
    // Also when `apply_one` returned false: a change that was held or left out has been dealt with
    // and needn't wait here. The delete commits together with what the change wrote.
    BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_deferred WHERE project_id = ?1 AND seq = ?2", film.value_or(""), seq));
    if (applied.value()) touched.add(project_for(c, film, change.value()), entity, id);
  }
  BOOST_OUTCOME_TRY(tx.commit());
  // True for powers of two from 16 up: 16, 32 and 64 are logged, while 24 is not, since 24 & 23 is
  // 16. A growing pile is reported now and then, not at each size.
  if (left >= 16 && (left & (left - 1)) == 0)
    spdlog::warn("sync: pulled changes are piling up unapplied here (sync_deferred) project={} left={}",
                 film.value_or(""), left);
  return touched;
}

// Tells whether the role changed in effect. No stored role counts as "owner": going from none to
// "owner" writes the row but returns false, from none to "viewer" returns true. A film that isn't
// this account's gives false.
Result<bool> set_role(const db::Db& db, std::string_view film, std::string_view account, std::string_view role) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  bool found = false;
  std::optional<std::string> old;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT role FROM projects WHERE id = ?1 AND account_id = ?2",
      [&](const db::Row& r) -> Result<void> {
        found = true;
        BOOST_OUTCOME_TRY(old, r.get<std::optional<std::string>>(0));
        return success();
      },
      film, account));
  // `IS NOT` compares null like a value, so a missing role is filled in and an equal one isn't
  // written again.
  BOOST_OUTCOME_TRY(c.execute("UPDATE projects SET role = ?2 WHERE id = ?1 AND account_id = ?3 AND role IS NOT ?2", film,
                              role, account));
  BOOST_OUTCOME_TRY(tx.commit());
  return found && old.value_or("owner") != role;
}

Result<bool> set_workspace(const db::Db& db, std::string_view film, std::string_view account,
                           const std::optional<std::string>& workspace) {
  // No workspace in the answer means no news, so the stored one is kept and not cleared.
  if (!workspace) return false;
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  BOOST_OUTCOME_TRY(int n, c.execute("UPDATE projects SET workspace_id = ?2 WHERE id = ?1 AND account_id = ?3 AND "
                                     "workspace_id IS NOT ?2",
                                     film, *workspace, account));
  BOOST_OUTCOME_TRY(tx.commit());
  // The statement skips a row that already has this workspace, so a count above zero means a real
  // change.
  return n > 0;
}

// Each slice is a job of its own on the pool, so the writing connection is free between slices and
// local edits can get in. An error stops the rest, but slices already committed stay, and the
// cursor stands after the last of them.
boost::asio::awaitable<std::optional<Stop>> Engine::apply_changes(std::optional<std::string> film, json::array changes) {
  Result<std::string> account = co_await blocking(pool_, [this]() { return reads::current_user(db); });
  if (!account) co_return stop_of(account.error());
  std::size_t next = 0;
  while (next < changes.size()) {
    Result<Slice> slice = co_await blocking(pool_, [this, &account, &film, &changes, next]() {
      return apply_slice(db, account.value(), film, changes, next);
    });
    if (!slice) co_return stop_of(slice.error());
    next = slice.value().next;
    // Only after `apply_slice` has returned, so the rows are committed and the writing connection
    // is free again.
    co_await announce(std::move(slice.value().touched));
    co_await yield_once();
  }
  // After the last slice, when rows that earlier updates missed may have arrived.
  Result<Touched> retried =
      co_await blocking(pool_, [this, &account, &film]() { return retry_deferred(db, account.value(), film); });
  if (!retried) co_return stop_of(retried.error());
  co_await announce(std::move(retried).value());
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<Stop>> Engine::pull_project_as(std::string film, net::Headers headers) {
  Result<std::string> account = co_await blocking(pool_, [this]() { return reads::current_user(db); });
  if (!account) co_return stop_of(account.error());
  for (;;) {
    // Read afresh on each turn, because `apply_changes` moves the cursor in the database and a 410
    // sets the flag there; the next request depends on both.
    Result<Position> at =
        co_await blocking(pool_, [this, &account, &film]() { return cursor(db, account.value(), film); });
    if (!at) co_return stop_of(at.error());
    if (at.value().snapshot) {
      co_return co_await snapshot(headers, account.value(), film);
    }
    Sent sent = co_await call(
        "GET", fmt::format("/v1/pull?project={}&since={}&limit={}", query_value(film), at.value().cursor, page_size),
        std::nullopt, headers);
    if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
    net::Resp& resp = std::get<net::Resp>(sent);
    if (resp.status == 200) {
      const json::object* body = object_of(resp.body);
      json::array changes;
      if (const json::value* cv = body ? body->if_contains("changes") : nullptr; cv && cv->is_array())
        changes = cv->as_array();
      const json::value* mv = body ? body->if_contains("more") : nullptr;
      // An empty page ends the pull even if it says there is more.
      const bool more = mv != nullptr && mv->is_bool() && mv->as_bool() && !changes.empty();
      // Worked out before the list is moved into `apply_changes`, which leaves nothing here to
      // look at.
      const bool usable = std::any_of(changes.begin(), changes.end(),
                                      [](const json::value& c) { return integer_in(object_of(c), "seq").has_value(); });
      if (auto stop = co_await apply_changes(film, std::move(changes))) co_return stop;
      if (!more) co_return std::nullopt;
      // A page that moves no cursor would be asked for again and again.
      if (!usable) co_return Stop{Stop::Kind::retry, {}, 200, std::nullopt};
      continue;
    }
    if (resp.status == 410) {
      // The position can't be continued from. The flag is stored and the next turn of the loop
      // finds it and takes the film whole; being stored, it also survives a restart in between.
      if (auto r =
              co_await blocking(pool_, [this, &account, &film]() { return set_snapshot(db, account.value(), film); });
          !r)
        co_return stop_of(r.error());
      continue;
    }
    // Ends as a success, so one film the person isn't a member of doesn't make the loop back off.
    // Any other 403 is a retry.
    if (resp.status == 403 && error_of(resp) == "not_member") {
      spdlog::warn("sync: the server doesn't have this project for this person project={}", film);
      co_return std::nullopt;
    }
    co_return retry_of(resp);
  }
}

boost::asio::awaitable<std::variant<net::Resp, Stop>> Engine::fetch_snapshot(const net::Headers& headers,
                                                                            const std::string& film) {
  Sent sent = co_await call("GET", fmt::format("/v1/snapshot?project={}", query_value(film)), std::nullopt, headers);
  co_return sent;
}

boost::asio::awaitable<std::optional<Stop>> Engine::snapshot(net::Headers headers, std::string account, std::string film) {
  // Unsent changes go up first, so that the answer asked for next can already contain them. What
  // was pushed isn't needed here; only a stop matters.
  auto pushed = co_await push_as(headers, account);
  if (Stop* stop = std::get_if<Stop>(&pushed)) co_return std::move(*stop);
  Sent sent = co_await fetch_snapshot(headers, film);
  if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
  net::Resp& resp = std::get<net::Resp>(sent);
  if (resp.status == 403 && error_of(resp) == "not_member") co_return std::nullopt;
  if (resp.status != 200) co_return retry_of(resp);
  co_return co_await apply_snapshot(account, film, std::move(resp.body));
}

boost::asio::awaitable<std::optional<Stop>> Engine::bring_down(net::Headers headers, std::string account,
                                                               std::string film) {
  Sent sent = co_await fetch_snapshot(headers, film);
  if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
  net::Resp& resp = std::get<net::Resp>(sent);
  if (resp.status == 403 && error_of(resp) == "not_member") co_return std::nullopt;
  if (resp.status != 200) co_return retry_of(resp);
  // Reads the answer by reference, so it has to finish before the body is moved into
  // `apply_snapshot`.
  if (auto r = co_await blocking(
          pool_, [this, &film, &resp, &account]() { return make_local_project(db, film, resp.body, folder, account); });
      !r)
    co_return stop_of(r.error());
  co_return co_await apply_snapshot(account, film, std::move(resp.body));
}

// Lands a whole film in steps: the rows in slices, what is left over together, then the removal of
// rows the answer lacks, and last the closing of the position with the answer's head. The steps
// commit separately, so other work can use the database in between.
boost::asio::awaitable<std::optional<Stop>> Engine::apply_snapshot(std::string account, std::string film,
                                                                   json::value answer) {
  const std::int64_t head = seq_of(answer.is_object() ? answer.as_object().if_contains("head_seq") : nullptr);
  // Marked before the first row is written. If the work stops halfway, the next pull finds the
  // flag and takes the film whole again instead of paging on from the cursor over a half-filled
  // film.
  if (auto r = co_await blocking(pool_, [this, &account, &film]() { return set_snapshot(db, account, film); }); !r)
    co_return stop_of(r.error());
  const SnapshotRows rows = SnapshotRows::of(answer);
  std::vector<std::size_t> order(rows.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::size_t> failed;
  // A row can fail because one it refers to hasn't landed yet, so the failed ones are tried again
  // for as long as a round gets some of them in. From 100 rows 10 may fail, then 3, then the same
  // 3: that round gained nothing and the loop ends.
  for (;;) {
    failed.clear();
    std::size_t next = 0;
    while (next < order.size()) {
      Result<Sliced> slice = co_await blocking(
          pool_, [this, &film, &rows, &order, next]() { return snapshot_slice(db, film, rows, order, next); });
      if (!slice) co_return stop_of(slice.error());
      failed.insert(failed.end(), slice.value().failed.begin(), slice.value().failed.end());
      next = slice.value().next;
      co_await announce(std::move(slice.value().touched));
      co_await yield_once();
    }
    if (failed.empty() || failed.size() == order.size()) break;
    order = failed;
  }
  // No round could place these one at a time, so they are handed over in a single call.
  if (!failed.empty()) {
    if (auto r = co_await blocking(
            pool_, [this, &film, &rows, &failed]() { return snapshot_together(db, film, rows, failed); });
        !r)
      co_return stop_of(r.error());
  }
  // Comes after all rows have landed, since an earlier failure returns before anything is removed.
  // The film's own row and the per-person tables are passed over; the latter travel in the
  // account's history, not in a film's answer.
  for (const qs::Synced& t : qs::tables()) {
    if (t.name == "projects" || t.scope == qs::Scope::User) continue;
    Result<Touched> pruned =
        co_await blocking(pool_, [this, &film, &rows, &t]() { return snapshot_prune(db, film, rows, t); });
    if (!pruned) co_return stop_of(pruned.error());
    co_await announce(std::move(pruned).value());
  }
  // Last on purpose: the head may be recorded only when the rows up to it are here.
  if (auto r = co_await blocking(pool_,
                                 [this, &account, &film, head]() { return snapshot_finish(db, account, film, head); });
      !r)
    co_return stop_of(r.error());
  co_return std::nullopt;
}

// Goes through the listed films first, then the workspaces, the ended shares and the owners'
// photos, and takes the per-person rows last. The account's own cursor therefore doesn't move when
// an earlier step stops the pull, and the next pass asks from the same place.
boost::asio::awaitable<std::optional<Stop>> Engine::pull_as(std::string account, net::Headers headers) {
  Result<Position> at = co_await blocking(pool_, [this, &account]() { return cursor(db, account, ""); });
  if (!at) co_return stop_of(at.error());
  Sent sent = co_await call("GET", fmt::format("/v1/pull/user?since={}", at.value().cursor), std::nullopt, headers);
  if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
  net::Resp& resp = std::get<net::Resp>(sent);
  if (resp.status != 200) co_return retry_of(resp);
  const json::object* body = object_of(resp.body);
  const json::value* projects = body ? body->if_contains("projects") : nullptr;
  // A list that doesn't read would end every share: ask again later, writing nothing.
  if (projects == nullptr || !projects->is_array()) {
    spdlog::warn("sync: the account's films didn't come as a list; asking again later");
    co_return Stop{Stop::Kind::retry, {}, 200, std::nullopt};
  }
  // The first failure that concerned a single film. The others still get their turn, and it is
  // returned at the end so that the loop backs off and tries again.
  std::optional<Stop> outcome;
  std::vector<std::string> listed;
  bool owners = false;
  for (const json::value& entry : projects->as_array()) {
    const json::object* e = object_of(entry);
    if (e != nullptr) {
      const json::value* o = e->if_contains("owner");
      owners = owners || (o != nullptr && o->is_object());
    }
    const auto film = text_in(e, "id");
    if (!film) continue;
    // Noted before the head is looked at: a film whose entry has no readable head is skipped in
    // this pass, but it is still shared and mustn't count as ended.
    listed.push_back(*film);
    const auto head = integer_in(e, "head_seq");
    if (!head) continue;

    // The film step.
    std::optional<Stop> step;
    // Two levels of optional: the outer one is empty when no row was read, the inner one when the
    // film is here but belongs to no account.
    auto local = co_await blocking(pool_, [this, &film]() -> Result<std::optional<std::optional<std::string>>> {
      auto r = db.read();
      bool found = false;
      std::optional<std::string> of;
      auto read = r->for_each(
          "SELECT account_id FROM projects WHERE id = ?1",
          [&](const db::Row& row) -> Result<void> {
            found = true;
            BOOST_OUTCOME_TRY(of, row.get<std::optional<std::string>>(0));
            return success();
          },
          *film);
      if (!read || !found) return std::optional<std::optional<std::string>>{};
      return std::optional<std::optional<std::string>>(of);
    });
    if (!local) co_return stop_of(local.error());
    // Three cases lead to work: no row here, a row without an account, and a row of this account.
    // A film that belongs to another account matches none and gets no pull.
    if (!local.value()) {
      step = co_await bring_down(headers, account, *film);
    } else if (!*local.value()) {
      // The local film has to make way first, because `bring_down` then makes the account's film
      // under the same id. If the fork gives no id, nothing is brought down in this pass.
      auto forked =
          co_await blocking(pool_, [this, &film, &account]() { return bring::fork_local(db, *film, account); });
      if (!forked) co_return stop_of(forked.error());
      if (forked.value()) {
        hub.send(hub::events::BringIn{*forked.value()});
        step = co_await bring_down(headers, account, *film);
      }
    } else if (**local.value() == account) {
      if (auto r = co_await blocking(pool_,
                                     [this, &film, &account]() -> Result<bool> {
                                       bool ended = false;
                                       {
                                         // In a block of its own, so the reading connection is
                                         // given back before `set_snapshot` takes the writing one.
                                         auto r = db.read();
                                         BOOST_OUTCOME_TRY(ended, sharing::ended_here(*r, *film));
                                       }
                                       if (ended) {
                                         spdlog::info("sync: a film shared again; taken whole project={}", *film);
                                         // The flag is needed because the cursor alone may equal
                                         // the head, and then the film wouldn't be pulled at all.
                                         BOOST_OUTCOME_TRY(set_snapshot(db, account, *film));
                                       }
                                       return ended;
                                     });
          !r)
        co_return stop_of(r.error());
      // Read after the step above, so a flag it has just set is seen.
      Result<Position> pos = co_await blocking(pool_, [this, &film, &account]() { return cursor(db, account, *film); });
      if (!pos) co_return stop_of(pos.error());
      // With cursor 40 and head 40 no request is made for the film; with head 43 it is pulled.
      if (pos.value().snapshot || pos.value().cursor != *head) {
        step = co_await pull_project_as(*film, headers);
      }
    }

    // The role step.
    if (auto role = text_in(e, "role")) {
      std::optional<json::value> owner;
      if (const json::value* o = e->if_contains("owner")) owner = *o;
      const auto workspace = text_in(e, "workspace_id");
      Result<bool> changed =
          co_await blocking(pool_, [this, &film, &account, &role, &owner, &workspace]() -> Result<bool> {
            // Each of the three is stored on its own line and joined afterwards; inside one `||` a
            // change in the first would keep the others from running.
            BOOST_OUTCOME_TRY(bool a, set_role(db, *film, account, *role));
            BOOST_OUTCOME_TRY(bool b, sharing::noted(db, account, *film, owner));
            BOOST_OUTCOME_TRY(bool c, set_workspace(db, *film, account, workspace));
            const bool changed = a || b || c;
            // A changed role or workspace may let through what was refused before, so those
            // uploads get another try. A viewer's don't.
            if (changed && *role != "viewer") {
              auto w = db.conn();
              BOOST_OUTCOME_TRY(blobs::retry_refused(*w, *film));
            }
            return changed;
          });
      if (!changed) co_return stop_of(changed.error());
      if (changed.value()) hub.send(hub::events::ProjectContextChanged{*film});
    }

    if (step) {
      // These would meet the next film just the same, so the pull ends at once. That also skips
      // `sharing::ended` below, which would take the films not yet reached for ended shares.
      if (step->kind == Stop::Kind::offline || step->kind == Stop::Kind::update || step->kind == Stop::Kind::sign_in)
        co_return step;
      spdlog::warn("sync: couldn't bring this project up to date ({}); the others go on project={}", debug(*step), *film);
      if (!outcome) outcome = step;
    }
  }

  // `body` can't be null from here on, because the list of films was found in it.
  if (const json::value* spaces = body->if_contains("workspaces"); spaces && spaces->is_array()) {
    const json::value* can = body->if_contains("can_create_workspace");
    // Missing or not a boolean counts as no.
    const bool may = can != nullptr && can->is_bool() && can->as_bool();
    Result<bool> changed = co_await blocking(
        pool_, [this, &account, spaces, may]() { return workspaces::noted(db, account, spaces->as_array(), may); });
    if (!changed) co_return stop_of(changed.error());
    if (changed.value()) hub.send(hub::events::WorkspacesChanged{});
  }

  {
    // The list also holds films whose step failed above, so a download that went wrong isn't taken
    // for a lost share.
    auto ended = co_await blocking(pool_, [this, &account, &listed]() { return sharing::ended(db, account, listed); });
    if (!ended) co_return stop_of(ended.error());
    for (const auto& [film, name] : ended.value()) {
      spdlog::info("sync: access to a shared film ended project={}", film);
      hub.send(hub::events::AccessEnded{film, name});
      hub.send(hub::events::ProjectContextChanged{film});
    }
  }

  // The owners' photos: the fetch bounds itself (6 s in all) and drops what is late.
  if (owners) {
    Result<sharing::Faces> faces =
        co_await blocking(pool_, [this]() -> Result<sharing::Faces> { return sharing::owner_faces(db); });
    if (!faces) co_return stop_of(faces.error());
    co_await sharing::fetch_photos(db, pool_, ca_file, std::move(faces).value());
  }

  // The rows came whole, not as changes. `user_snapshot` gets the full answer, and the steps for
  // changes and `last_seq` below aren't run.
  if (const json::value* whole = body->if_contains("snapshot"); whole && whole->is_bool() && whole->as_bool()) {
    Result<Touched> touched =
        co_await blocking(pool_, [this, &account, &resp]() { return user_snapshot(db, account, resp.body); });
    if (!touched) co_return stop_of(touched.error());
    co_await announce(std::move(touched).value());
    co_return outcome;
  }
  if (const json::value* cv = body->if_contains("changes"); cv && cv->is_array() && !cv->as_array().empty()) {
    // No film given: the changes belong to the account's own history, and `project_for` finds the
    // film of each.
    if (auto stop = co_await apply_changes(std::nullopt, cv->as_array())) co_return stop;
  }
  // Moved only after the changes have been applied. It can lie beyond the last of them: with
  // changes up to 52 and a `last_seq` of 57 the next request asks from 57. A lower one changes
  // nothing, as `set_cursor` only goes up.
  if (auto last = integer_in(body, "last_seq")) {
    if (auto r = co_await blocking(pool_,
                                   [this, &account, &last]() -> Result<void> {
                                     auto w = db.conn();
                                     return set_cursor(*w, account, "", *last);
                                   });
        !r)
      co_return stop_of(r.error());
  }
  co_return outcome;
}

}  // namespace quorvella_core::sync::worker
