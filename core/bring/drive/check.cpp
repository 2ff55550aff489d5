/*
 * Decides whether a film being brought in is wholly in the account, by testing each local row key
 * against the keys in the server's snapshot. Local counts come first, so a film that still has
 * work to send costs no request. Database work runs as jobs on the blocking pool, with the
 * requests awaited between them, and the outcome is written to the film's `bring_ins` row. Lacking
 * rows are sent again up to three times; after that the film is marked failed and backed off.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/json.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/bring/drive/drive.hpp"
#include "core/bring/drive/driver.hpp"
#include "core/bring/files/missing.hpp"
#include "core/bring/rows.hpp"
#include "core/db/tx.hpp"
#include "core/routing/request.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::bring::drive {

namespace asio = boost::asio;
namespace json = boost::json;
namespace qs = quorvella_schema;

namespace {

// A film id as one query value, encoded as the sync engine encodes it, so "&" or "#" in an id
// can't end the value.
std::string query_value(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Only a number held as a signed 64-bit integer counts: 5 is taken, while 5.0, a string or a body
// that isn't an object gives none.
std::optional<std::int64_t> head_of(const json::value& body) {
  const json::object* o = body.if_object();
  const json::value* h = o ? o->if_contains("head_seq") : nullptr;
  if (!h || !h->is_int64()) return std::nullopt;
  return h->as_int64();
}

// The row id as `sync::row_id` writes it: one key column's text (other values as JSON), or the
// compact JSON array of several.
std::string id_of(const qs::Synced& t, const json::object& row) {
  // A lone key column holding the string s1 gives s1 without quotes, and the number 7 gives 7; as
  // a two-column key they give ["s1",7]. Any difference in spelling from the local ids would make
  // a row that is present look lacking.
  if (t.key.size() == 1) {
    const json::value* v = row.if_contains(t.key.front());
    if (!v) return "null";
    if (v->is_string()) return std::string(v->as_string());
    return quorvella_base::json::write(*v);
  }
  json::array values;
  for (std::string_view k : t.key) {
    const json::value* v = row.if_contains(k);
    values.push_back(v ? *v : json::value(nullptr));
  }
  return quorvella_base::json::write(values);
}

// Filled by one job before any request is made. `failed` and `checked_head` stay none when the
// film has no `bring_ins` row.
struct Local {
  std::int64_t pending = 0;
  bool outbox_empty = false;
  std::int64_t unsaved = 0;
  std::optional<std::string> failed;
  std::optional<std::int64_t> checked_head;
};

}  // namespace

// Malformed parts are skipped rather than reported, so a body without a `tables` array gives an
// empty set, and every local key then counts as lacking.
rows::Keys server_keys(const json::value& snapshot) {
  rows::Keys out;
  const json::object* o = snapshot.if_object();
  const json::value* tables = o ? o->if_contains("tables") : nullptr;
  if (!tables || !tables->is_array()) return out;
  for (const json::value& tv : tables->as_array()) {
    const json::object* t = tv.if_object();
    const json::value* name = t ? t->if_contains("table") : nullptr;
    if (!name || !name->is_string()) continue;
    const qs::Synced* synced = qs::synced(name->as_string());
    // Tables the registry doesn't know and user-scoped tables add no keys.
    if (!synced || synced->scope == qs::Scope::User) continue;
    const json::value* rows = t->if_contains("rows");
    if (!rows || !rows->is_array()) continue;
    for (const json::value& rv : rows->as_array()) {
      const json::object* r = rv.if_object();
      const json::value* row = r ? r->if_contains("row") : nullptr;
      if (!row || !row->is_object()) continue;
      out.emplace(std::string(synced->name), id_of(*synced, row->as_object()));
    }
  }
  return out;
}

// `project_id` is taken by value so that it lives in the coroutine across each await; `db`, `sync`
// and `pool` are references the caller must keep alive until the check ends.
asio::awaitable<Result<void>> check(const db::Db& db, const sync::worker::Handle& sync, runtime::BlockingPool& pool,
                                    std::string project_id) {
  auto read = [&](const db::Db& d) -> Result<Local> {
    BOOST_OUTCOME_TRY(blobs::scan(d));
    Local l;
    BOOST_OUTCOME_TRY(l.pending, files::pending(d, project_id));
    BOOST_OUTCOME_TRY(l.outbox_empty, sync::project_outbox_empty(d, project_id));
    auto r = d.read();
    // Flagged and rejected changes are added together: 2 flagged and 1 rejected give 3.
    BOOST_OUTCOME_TRY(l.unsaved, r->query_value<std::int64_t>(
                                     "SELECT (SELECT count(*) FROM sync_flagged WHERE project_id = ?1) + (SELECT "
                                     "count(*) FROM sync_rejected WHERE project_id = ?1)",
                                     project_id));
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT failed, checked_head FROM bring_ins WHERE project_id = ?1",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(l.failed, row.get<std::optional<std::string>>(0));
          BOOST_OUTCOME_TRY(l.checked_head, row.get<std::optional<std::int64_t>>(1));
          return success();
        },
        project_id));
    return l;
  };
  BOOST_OUTCOME_CO_TRY(auto local, co_await blocking(pool, db, read));
  // Passing no error text leaves the one already stored in place.
  auto off = [&](const db::Db& d) { return back_off(d, project_id, std::nullopt); };

  // Tested ahead of the pending work below, so a film with both is recorded as unsaved instead of
  // just waiting.
  if (local.unsaved > 0) {
    auto unsaved = [&](const db::Db& d) -> Result<void> {
      BOOST_OUTCOME_TRY(d.conn()->execute("UPDATE bring_ins SET failed = 'unsaved', unsaved = ?2 WHERE project_id = ?1",
                                          project_id, local.unsaved));
      return back_off(d, project_id, std::nullopt);
    };
    co_return co_await blocking(pool, db, unsaved);
  }
  // Files or changes still on their way are no failure: the film is left as it is and no try is
  // counted.
  if (local.pending > 0 || !local.outbox_empty) co_return success();

  const std::string film = query_value(project_id);
  if (local.failed && local.checked_head) {
    // A film that could not finish is looked at again only once the account's copy has moved.
    auto got = co_await sync.engine->request(
        "GET", fmt::format("/v1/pull?project={}&since={}&limit=1", film, *local.checked_head), std::nullopt);
    // With `checked_head` 40, a reply of 41 goes on to the snapshot; a reply of 40, one without a
    // usable head, or a failed request backs off.
    const auto* resp = std::get_if<routing::Resp>(&got);
    if (!resp || resp->status != 200 || head_of(resp->body).value_or(*local.checked_head) == *local.checked_head) {
      co_return co_await blocking(pool, db, off);
    }
  }

  auto got = co_await sync.engine->request("GET", fmt::format("/v1/snapshot?project={}", film), std::nullopt);
  const auto* resp = std::get_if<routing::Resp>(&got);
  if (!resp || resp->status != 200) co_return success();
  const rows::Keys server = server_keys(resp->body);
  const std::optional<std::int64_t> head = head_of(resp->body);

  auto settle = [&](const db::Db& d) -> Result<bool> {
    return d.atomic([&](db::Tx& tx) -> Result<bool> {
      const db::Connection& c = tx.connection();
      // The comparison goes one way and by key alone: rows only the account has are ignored, and
      // differing contents aren't noticed.
      BOOST_OUTCOME_TRY(auto mine, rows::keys(c, project_id));
      rows::Keys lacking;
      for (const rows::Key& k : mine) {
        if (!server.contains(k)) lacking.insert(k);
      }
      BOOST_OUTCOME_TRY(auto resent,
                        c.query_value<std::int64_t>("SELECT resent FROM bring_ins WHERE project_id = ?1", project_id));
      if (lacking.empty()) {
        BOOST_OUTCOME_TRY(
            c.execute("UPDATE bring_ins SET state = 'done', failed = NULL, unsaved = 0, error = NULL, "
                      "done_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE project_id = ?1",
                      project_id));
        spdlog::info("bring in: every row and file is in the account (project={})", project_id);
        return false;
      }
      // With `resent` at 0, 1 or 2 the rows are sent again; at 3 the film is given up.
      if (resent >= 3) {
        spdlog::warn("bring in: the account's copy still lacks rows after every resend (project={}, lacking={})",
                     project_id, lacking.size());
        // `head` is the mark the next check compares against. If the snapshot had none, NULL is
        // stored, and the next check skips the small pull and asks for the whole snapshot.
        BOOST_OUTCOME_TRY(
            c.execute("UPDATE bring_ins SET failed = 'unsaved', unsaved = ?2, checked_head = ?3 WHERE project_id = ?1",
                      project_id, static_cast<std::int64_t>(lacking.size()), head));
        return true;
      }
      spdlog::warn("bring in: the account's copy lacks rows; sending them again (project={}, lacking={}, resent={})",
                   project_id, lacking.size(), resent);
      // The resend and its count share one unit of work, so a resend that fails doesn't use up one
      // of the three.
      BOOST_OUTCOME_TRY(sync::begin(c, sync::system));
      BOOST_OUTCOME_TRY(rows::resend(c, project_id, "", lacking));
      BOOST_OUTCOME_TRY(c.execute("UPDATE bring_ins SET resent = resent + 1 WHERE project_id = ?1", project_id));
      return false;
    });
  };
  BOOST_OUTCOME_CO_TRY(bool gave_up, co_await blocking(pool, db, settle));
  // The back-off waits until `settle` has ended, since it must run outside any unit of work.
  if (gave_up) co_return co_await blocking(pool, db, off);
  co_return success();
}

}  // namespace quorvella_core::bring::drive
