// Saving the files of account films into the account's storage: the due rows in batches, the
// addresses asked per group, one PUT or parts of 8 MiB, and the commit.
#include "core/blobs/engine/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/place.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::blobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvella_base::outcome::success;

namespace {

// The most rows save_all takes from the table at a time.
constexpr std::size_t batch = 20;
// How long a row rests when the account says "later", or when its commit is not through yet. It
// does not count as a failed attempt.
constexpr std::int64_t wait_seconds = 10;

// Exactly `length` bytes from `offset`; none when the file is missing or shorter.
std::optional<std::string> read_exact(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  // Fd owns the descriptor, so each return below closes it.
  quorvella_base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(file.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file before `length` bytes were read. Giving none here keeps a file
    // that shrank from being sent short.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Null when `v` is no object or lacks the key, so an answer of an unexpected shape reads as a
// missing field and doesn't throw. The pointer leads into `v`.
const boost::json::value* field(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> text_field(const boost::json::value& v, std::string_view key) {
  const auto* f = field(v, key);
  if (!f || !f->is_string()) return std::nullopt;
  return std::string(f->as_string());
}

// Part n → address, a later element for the same n winning.
std::map<std::uint64_t, std::string> addresses(const boost::json::value& item) {
  std::map<std::uint64_t, std::string> out;
  const auto* parts = field(item, "parts");
  if (!parts || !parts->is_array()) return out;
  for (const auto& p : parts->as_array()) {
    const auto* n = field(p, "n");
    const auto url = text_field(p, "url");
    if (!n || !url) continue;
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds are looked at. A negative n is skipped.
    if (n->is_uint64())
      out[n->as_uint64()] = *url;
    else if (n->is_int64() && n->as_int64() >= 0)
      out[static_cast<std::uint64_t>(n->as_int64())] = *url;
  }
  return out;
}

boost::json::array numbers(const std::vector<std::uint64_t>& list) {
  boost::json::array out;
  for (std::uint64_t n : list) out.emplace_back(n);
  return out;
}

// Built outside the coroutines.
boost::json::object pair_of(std::string_view k1, boost::json::value v1, std::string_view k2, boost::json::value v2) {
  boost::json::object o;
  o[k1] = std::move(v1);
  o[k2] = std::move(v2);
  return o;
}

boost::json::object one_of(std::string_view key, boost::json::value v) {
  boost::json::object o;
  o[key] = std::move(v);
  return o;
}

// Runs a database or file step on the blocking pool and turns its error into a local Stop, which
// callers pass up to end the pass. Steps may capture the caller's locals by reference, because the
// caller stays suspended until the step is done.
template <class T, class F>
asio::awaitable<Stopped<T>> on_pool(Engine& e, F step) {
  auto r = co_await blocking<T>(e.runtime().blocking(), e.db(), step);
  if (!r) co_return Stop::local(r.error());
  if constexpr (std::is_void_v<T>)
    co_return success();
  else
    co_return std::move(r.value());
}

}  // namespace

// The clock that next_try is set from and compared with. A time before 1970 counts as 0.
std::int64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(db::clock_now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Reads back what parts_text wrote: part number → tag. Text that is no JSON object gives an empty
// map, which makes the row look as if nothing was sent.
std::map<std::uint64_t, std::string> parts_from(std::string_view json) {
  std::map<std::uint64_t, std::string> out;
  auto doc = quorvella_base::json::parse_strict(json);
  const auto* o = doc ? doc.value().if_object() : nullptr;
  if (!o) return out;
  // Checked before anything is taken: one value that isn't a string voids the whole map, while a
  // key that isn't a number, below, drops only itself.
  for (const auto& [key, value] : *o)
    if (!value.is_string()) return {};
  for (const auto& [key, value] : *o) {
    std::string_view k = key;
    if (k.starts_with('+')) k.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
    // The end check refuses keys with a tail, such as "7x", which from_chars alone would read as
    // 7.
    if (k.empty() || ec != std::errc() || end != k.data() + k.size()) continue;
    out[n] = std::string(value.as_string());
  }
  return out;
}

// An empty map is stored as NULL, not as "{}". Parts 1 and 2 with tags a and b become
// {"1":"a","2":"b"}.
std::optional<std::string> parts_text(const std::map<std::uint64_t, std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  boost::json::object o;
  for (const auto& [n, tag] : parts) o[std::to_string(n)] = tag;
  return quorvella_base::json::write(o);
}

// Two ways of keeping progress share one map. A file sent in one PUT has the single key 0 with the
// value "sent"; a larger one has keys from 1 up, each with the tag the store gave. True means that
// only the commit is left.
bool sent_all(const Unsaved& row) {
  if (row.bytes <= one_put_limit) {
    auto it = row.parts.find(0);
    return it != row.parts.end() && it->second == "sent";
  }
  for (std::uint64_t n = 1; n <= parts_of(row.bytes); ++n)
    if (!row.parts.contains(n)) return false;
  return true;
}

// The rows due now, at most `limit`. The project must belong to an account, have a sync state past
// zero, not be held as a viewer (a NULL role counts as owner) and have no ended share. Originals
// and plain files come first, then posters, strips and thumbs, then the other sizes from small to
// large: 320 sorts as 2 + 2 = 4, 1280 as 2 + 10 = 12. Equal ranks keep the order of their rowid.
Result<std::vector<Unsaved>> next_unsaved(const db::Conn& db, std::size_t limit) {
  std::vector<Unsaved> out;
  auto r = db.read();
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT m.project_id, m.rel, p.dir, m.hash, m.kind, m.of_hash, m.of_size, m.bytes, m.mime, m.save_id, m.parts "
      "FROM media_files m JOIN projects p ON p.id = m.project_id AND p.account_id IS NOT NULL "
      "WHERE m.saved_at IS NULL AND m.here = 1 AND m.next_try <= ?1 "
      "AND EXISTS (SELECT 1 FROM sync_state s WHERE s.account_id = p.account_id AND s.project_id = m.project_id "
      "AND (s.cursor > 0 OR s.head > 0)) "
      "AND coalesce(p.role, 'owner') <> 'viewer' "
      "AND NOT EXISTS (SELECT 1 FROM project_shares e WHERE e.project_id = p.id AND e.ended_at IS NOT NULL) "
      "ORDER BY CASE m.kind WHEN 'original' THEN 0 WHEN 'file' THEN 0 ELSE CASE m.of_size WHEN 'poster' THEN 1 "
      "WHEN 'strip' THEN 1 WHEN 'thumb' THEN 1 ELSE 2 + CAST(m.of_size AS INTEGER) / 128 END END, m.rowid LIMIT ?2",
      [&](const db::Row& row) -> Result<void> {
        Unsaved u;
        BOOST_OUTCOME_TRY(u.project_id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(u.rel, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto dir, row.get<std::optional<std::string>>(2));
        u.dir = dir.value_or("");
        BOOST_OUTCOME_TRY(u.hash, row.get<std::string>(3));
        BOOST_OUTCOME_TRY(u.kind, row.get<std::string>(4));
        BOOST_OUTCOME_TRY(auto of_hash, row.get<std::optional<std::string>>(5));
        BOOST_OUTCOME_TRY(auto of_size, row.get<std::optional<std::string>>(6));
        // Set only when both columns are there. send_group tells the account of the source through
        // it, and save_all groups by it.
        if (of_hash && of_size) u.of = std::pair{std::move(*of_hash), std::move(*of_size)};
        BOOST_OUTCOME_TRY(auto bytes, row.get<std::int64_t>(7));
        u.bytes = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
        BOOST_OUTCOME_TRY(u.mime, row.get<std::string>(8));
        BOOST_OUTCOME_TRY(u.save_id, row.get<std::optional<std::string>>(9));
        BOOST_OUTCOME_TRY(auto parts, row.get<std::optional<std::string>>(10));
        if (parts) u.parts = parts_from(*parts);
        out.push_back(std::move(u));
        return success();
      },
      unix_seconds(), static_cast<std::int64_t>(limit)));
  return out;
}

// Replaces both columns at once, so `parts` must be the full map and not just the newest part. No
// save and an empty map make the row fresh again.
Result<void> set_save(const db::Conn& db, std::string_view project, std::string_view rel,
                      const std::optional<std::string>& save, const std::map<std::uint64_t, std::string>& parts) {
  BOOST_OUTCOME_TRY(db.conn()->execute("UPDATE media_files SET save_id = ?3, parts = ?4 WHERE project_id = ?1 AND rel = ?2",
                                       project, rel, save, parts_text(parts)));
  return success();
}

// A set saved_at takes the row out of next_unsaved for good, as long as nothing clears it. The
// progress columns go with it, since the save they belong to is over.
Result<void> set_saved(const db::Conn& db, std::string_view project, std::string_view rel) {
  BOOST_OUTCOME_TRY(db.conn()->execute(
      "UPDATE media_files SET saved_at = ?3, save_id = NULL, parts = NULL, error = NULL WHERE project_id = ?1 AND rel = ?2",
      project, rel, db::now()));
  return success();
}

// Drops the save, so the next try starts from nothing, and puts that try off for longer each time.
// The SET expressions see the old value of attempts: 0 gives 60 s, 1 gives 120 s, 3 gives 480 s,
// and from 10 on it stays at 61440 s, about 17 hours.
Result<void> set_failed(const db::Conn& db, std::string_view project, std::string_view rel, std::string_view error) {
  BOOST_OUTCOME_TRY(db.conn()->execute(
      "UPDATE media_files SET save_id = NULL, parts = NULL, attempts = attempts + 1, error = ?3, "
      "next_try = ?4 + min(86400, 60 << min(attempts, 10)) WHERE project_id = ?1 AND rel = ?2",
      project, rel, error, unix_seconds()));
  return success();
}

// Like set_failed, but next_try becomes `parked` instead of growing with the attempts, so the row
// is not due before the clock reaches that value.
Result<void> set_refused(const db::Conn& db, std::string_view project, std::string_view rel) {
  BOOST_OUTCOME_TRY(db.conn()->execute(
      "UPDATE media_files SET save_id = NULL, parts = NULL, attempts = attempts + 1, error = ?3, next_try = ?4 "
      "WHERE project_id = ?1 AND rel = ?2",
      project, rel, std::string_view("refused"), parked));
  return success();
}

// Moves only next_try. The save, its parts and the attempts stay, so a row waiting for its commit
// comes back through resume with nothing to send again.
Result<void> set_wait(const db::Conn& db, std::string_view project, std::string_view rel, std::int64_t seconds) {
  BOOST_OUTCOME_TRY(db.conn()->execute("UPDATE media_files SET next_try = ?3 WHERE project_id = ?1 AND rel = ?2", project,
                                       rel, unix_seconds() + seconds));
  return success();
}

// Works through the due rows batch by batch until none is left or a Stop comes up. It ends because
// each row handled is changed in the table: saved, put off, failed or stripped of its save.
// `headers` is taken by value so that it lives in this coroutine while the calls below hold
// references to it.
asio::awaitable<Stopped<void>> Engine::save_all(sync::net::Headers headers) {
  for (;;) {
    auto due = co_await on_pool<std::vector<Unsaved>>(*this, [](const db::Db& db) { return next_unsaved(db, batch); });
    if (!due) co_return due.error();
    if (due.value().empty()) co_return success();
    std::vector<Unsaved> resumed, fresh;
    // A row with a save_id was begun earlier and may have parts in the store already. It is
    // resumed on its own, while the fresh rows ask for their addresses together.
    for (auto& row : due.value()) (row.save_id ? resumed : fresh).push_back(std::move(row));
    for (auto& row : resumed) {
      auto done = co_await resume(headers, std::move(row));
      if (!done) co_return done.error();
    }
    // Groups by film and by whether a row is made from another, originals first.
    std::vector<std::vector<Unsaved>> groups;
    for (auto& row : fresh) {
      // Comparing with the first row is enough, since all rows of a group agree on both points.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const std::vector<Unsaved>& group) {
        return group.front().project_id == row.project_id && group.front().of.has_value() == row.of.has_value();
      });
      if (g == groups.end())
        groups.push_back({std::move(row)});
      else
        g->push_back(std::move(row));
    }
    // The account can answer "later" for a size whose original it doesn't have yet, so the
    // originals go up first. The stable version keeps the order of the query within each half.
    std::stable_partition(groups.begin(), groups.end(), [](const auto& g) { return !g.front().of.has_value(); });
    // A resumed row that didn't stop the pass has been changed in the table, so it counts as
    // progress. The vector still has its size although its rows were moved from.
    bool settled = !resumed.empty();
    for (auto& group : groups) {
      auto done = co_await send_group(headers, std::move(group));
      if (!done) co_return done.error();
      if (done.value()) settled = true;
    }
    // A batch whose every answer left its rows as they were would come back as it is.
    if (!settled) co_return success();
  }
}

// Asks for the addresses of a whole group in one call and acts on each answer. The rows must share
// one project. Gives true when at least one row was changed, which tells save_all that another
// batch is worth asking for.
asio::awaitable<Stopped<bool>> Engine::send_group(const sync::net::Headers& headers, std::vector<Unsaved> group) {
  const std::string project = group.front().project_id;
  boost::json::array items;
  for (const Unsaved& row : group) {
    boost::json::object item;
    item["bytes"] = row.bytes;
    item["hash"] = row.hash;
    item["mime"] = row.mime;
    if (row.of) item["of"] = boost::json::object{{"hash", row.of->first}, {"size", row.of->second}};
    // Only rows of kind 'file' tell the account their path; the others go by hash alone.
    if (row.kind == "file") item["rel"] = row.rel;
    items.push_back(std::move(item));
  }
  auto answered = co_await call("/v1/blobs/upload-urls", pair_of("items", std::move(items), "project", boost::json::string(project)),
                                headers);
  if (!answered) co_return answered.error();
  const auto& resp = answered.value();
  // A refusal holds for the whole group, so all its rows are parked in one step.
  if (resp.status == 403) {
    spdlog::info("media: the account won't take these files from this person; kept here, not tried again project={}", project);
    auto parked_all = co_await on_pool<void>(*this, [&](const db::Db& db) -> Result<void> {
      for (const Unsaved& row : group) {
        BOOST_OUTCOME_TRY(set_refused(db, row.project_id, row.rel));
      }
      return success();
    });
    if (!parked_all) co_return parked_all.error();
    co_return true;
  }
  // Any other status counts as a failed attempt for each row of the group, and each gets its own
  // longer wait.
  if (resp.status != 200) {
    const std::string why = fmt::format("http {}", resp.status);
    auto failed = co_await on_pool<void>(*this, [&](const db::Db& db) -> Result<void> {
      for (const Unsaved& row : group) {
        BOOST_OUTCOME_TRY(set_failed(db, row.project_id, row.rel, why));
      }
      return success();
    });
    if (!failed) co_return failed.error();
    co_return true;
  }
  const auto* list = field(resp.body, "items");
  const boost::json::array empty;
  // A body without a list of items is read as no answers: nothing is changed and the result is
  // false. `empty` is a named local because the reference may be bound to it.
  const boost::json::array& answers = list && list->is_array() ? list->as_array() : empty;
  bool settled = false;
  // Answers belong to rows by position. Answers past the group are ignored, and rows past the
  // answers stay as they were, still due.
  for (std::size_t i = 0; i < group.size() && i < answers.size(); ++i) {
    Unsaved& row = group[i];
    const boost::json::value& answer = answers[i];
    // Set before looking at the answer, because each branch below either changes the row or leaves
    // with a Stop.
    settled = true;
    // The account has these bytes already, so the row is marked saved without sending anything.
    if (const auto* have = field(answer, "have"); have && have->is_bool() && have->as_bool()) {
      auto saved = co_await on_pool<void>(*this, [&](const db::Db& db) { return set_saved(db, row.project_id, row.rel); });
      if (!saved) co_return saved.error();
    } else if (auto reason = text_field(answer, "later")) {
      spdlog::debug("media: waiting for the original project={} rel={} reason={}", row.project_id, row.rel, *reason);
      auto put_off = co_await on_pool<void>(*this, [&](const db::Db& db) { return set_wait(db, row.project_id, row.rel, wait_seconds); });
      if (!put_off) co_return put_off.error();
    } else {
      // Anything else is taken as the addresses to send to. The row is moved away and must not be
      // used after this.
      auto sent = co_await send(headers, std::move(row), answer);
      if (!sent) co_return sent.error();
    }
  }
  co_return settled;
}

// Goes on with a save begun earlier. If everything was sent, just the commit is repeated;
// otherwise new addresses are asked for the parts still missing.
asio::awaitable<Stopped<void>> Engine::resume(const sync::net::Headers& headers, Unsaved row) {
  const std::string save = *row.save_id;
  if (sent_all(row)) co_return co_await commit(headers, row, save);
  // Stays empty for a file that goes in one PUT. The save alone then names what is wanted.
  std::vector<std::uint64_t> left;
  if (row.bytes > one_put_limit)
    for (std::uint64_t n = 1; n <= parts_of(row.bytes); ++n)
      if (!row.parts.contains(n)) left.push_back(n);
  auto answered = co_await call("/v1/blobs/upload-urls", pair_of("parts", numbers(left), "save", boost::json::string(save)), headers);
  if (!answered) co_return answered.error();
  if (answered.value().status == 200) co_return co_await send(headers, std::move(row), answered.value().body);
  // The server forgot the save: the row starts a new one in this pass.
  co_return co_await on_pool<void>(*this, [&](const db::Db& db) { return set_save(db, row.project_id, row.rel, std::nullopt, {}); });
}

// Sends the file's bytes to the addresses in `item`, in one PUT when it has a "url" and in parts
// otherwise, then commits. Progress is written to the table after each success, so a later pass
// repeats only what was not recorded.
asio::awaitable<Stopped<void>> Engine::send(const sync::net::Headers& headers, Unsaved row, const boost::json::value& item) {
  const std::string save = text_field(item, "save").value_or("");
  // Recorded parts belong to one save. When the account names another, they are dropped, and the
  // new save is stored before any byte goes out so that an interrupted upload can be resumed.
  if (!row.save_id || *row.save_id != save) {
    row.parts.clear();
    row.save_id = save;
    auto kept = co_await on_pool<void>(*this, [&](const db::Db& db) { return set_save(db, row.project_id, row.rel, save, {}); });
    if (!kept) co_return kept.error();
  }
  const fs::path path = fs::path(row.dir) / row.rel;
  // Writes row.parts as it stands at the time of the call, so each new tag must be put in the map
  // first.
  auto record = [&]() -> asio::awaitable<Stopped<void>> {
    co_return co_await on_pool<void>(*this, [&](const db::Db& db) { return set_save(db, row.project_id, row.rel, save, row.parts); });
  };

  if (auto url = text_field(item, "url")) {
    // The bytes go to the request, not copied; a second try reads them again.
    auto bytes = read_exact(path, 0, row.bytes);
    if (!bytes) co_return co_await vanished(row);
    auto put = co_await store_->put(*url, row.mime, std::move(*bytes));
    // No answer from the store ends the pass without marking the row as failed. Its save and
    // recorded parts stay for the next one.
    if (!put) co_return Stop::offline();
    // These two are treated as an address that no longer works. A fresh one is asked for the same
    // save, once; a second refusal ends in restart below.
    if (put.value().status == 400 || put.value().status == 403) {
      auto again = co_await call("/v1/blobs/upload-urls", one_of("save", boost::json::string(save)), headers);
      if (!again) co_return again.error();
      auto fresh = text_field(again.value().body, "url");
      // The status of that call isn't looked at: any body without a text "url" leads here.
      if (!fresh) co_return co_await restart(row, "no fresh URL");
      bytes = read_exact(path, 0, row.bytes);
      if (!bytes) co_return co_await vanished(row);
      put = co_await store_->put(*fresh, row.mime, std::move(*bytes));
      if (!put) co_return Stop::offline();
    }
    const std::uint16_t status = put.value().status;
    if (status < 200 || status > 299) co_return co_await restart(row, fmt::format("store {}", status));
    // Recorded before the commit. If the commit doesn't go through, sent_all is true next time and
    // the file isn't sent again.
    row.parts[0] = "sent";
    auto kept = co_await record();
    if (!kept) co_return kept.error();
    co_return co_await commit(headers, row, save);
  }

  const std::uint64_t count = parts_of(row.bytes);
  auto urls = addresses(item);
  for (std::uint64_t n = 1; n <= count; ++n) {
    // Already in the store under this save, with its tag recorded.
    if (row.parts.contains(n)) continue;
    // Parts count from 1, offsets from 0. With parts of 8 MiB, part 3 of a 20 MiB file starts at
    // 16 MiB, and the min below cuts it to the last 4 MiB.
    const std::uint64_t offset = (n - 1) * part_size;
    for (int tries = 0;;) {
      // A part with no address starts out as if refused, so it takes the same way as an expired
      // one and asks for a new address.
      std::uint16_t status = 403;
      std::optional<std::string> etag;
      if (auto u = urls.find(n); u != urls.end() && !u->second.empty()) {
        // Read for each try: the bytes go to the request, not copied.
        auto bytes = read_exact(path, offset, std::min(part_size, row.bytes - offset));
        if (!bytes) co_return co_await vanished(row);
        auto put = co_await store_->put(u->second, std::nullopt, std::move(*bytes));
        if (!put) co_return Stop::offline();
        status = put.value().status;
        etag = std::move(put.value().etag);
      }
      // The tag is needed as much as the status, since the commit has to list it. A success
      // without one falls through to restart.
      if (status >= 200 && status <= 299 && etag) {
        row.parts[n] = std::move(*etag);
        auto kept = co_await record();
        if (!kept) co_return kept.error();
        break;
      }
      ++tries;
      // One retry per part, and only for 400 or 403. A first 403 makes tries 1 and fetches new
      // addresses; a second makes it 2 and gives up. A 500 gives up at once.
      if (tries >= 2 || (status != 400 && status != 403))
        co_return co_await restart(row, fmt::format("part {}: store {}", n, status));
      // Asks for all parts from this one on, not just this one, so the later parts get new
      // addresses in the same call.
      std::vector<std::uint64_t> rest;
      for (std::uint64_t m = n; m <= count; ++m) rest.push_back(m);
      auto again = co_await call("/v1/blobs/upload-urls", pair_of("parts", numbers(rest), "save", boost::json::string(save)), headers);
      if (!again) co_return again.error();
      // Replaces the whole map. The parts before n are done and need no address any more.
      urls = addresses(again.value().body);
    }
  }
  co_return co_await commit(headers, row, save);
}

// Tells the account that all bytes are in the store and turns its answer into the row's next
// state. It can be called again for the same save, from send or from resume, because waiting keeps
// the save and its parts.
asio::awaitable<Stopped<void>> Engine::commit(const sync::net::Headers& headers, const Unsaved& row, std::string save) {
  boost::json::array parts;
  // Key 0 only marks a single PUT and has no tag, so such a file commits with an empty list. The
  // map gives the others in rising order of n.
  for (const auto& [n, tag] : row.parts)
    if (n != 0) parts.push_back(pair_of("etag", boost::json::string(tag), "n", n));
  auto answered = co_await call_as("/v1/blobs/commit", pair_of("parts", std::move(parts), "save", boost::json::string(save)),
                                   headers, false);
  auto wait = [&]() { return on_pool<void>(*this, [&](const db::Db& db) { return set_wait(db, row.project_id, row.rel, wait_seconds); }); };
  if (!answered) {
    const Stop& stop = answered.error();
    // These two kinds put off just this row and let the pass go on with the others. Any other Stop
    // ends the pass.
    if (stop.kind == Stop::Kind::offline || stop.kind == Stop::Kind::server) co_return co_await wait();
    co_return stop;
  }
  const std::uint16_t status = answered.value().status;
  if (status == 200) co_return co_await on_pool<void>(*this, [&](const db::Db& db) { return set_saved(db, row.project_id, row.rel); });
  // Not settled yet: the row comes back after the wait and repeats only the commit.
  if (status == 202) co_return co_await wait();
  if (status == 422) {
    // The bytes the account got aren't the file's: a size made again since is taken as it is
    // now; an original is named by its bytes and never changed.
    co_return co_await on_pool<void>(*this, [&](const db::Db& db) -> Result<void> {
      // If the file can't be hashed, the old values stay. Either way the attempt counts as failed,
      // which drops the save, so the next try asks for addresses with the values then in the row.
      if (auto hashed = hash_file(fs::path(row.dir) / row.rel)) {
        BOOST_OUTCOME_TRY(db.conn()->execute(
            "UPDATE media_files SET hash = ?3, bytes = ?4, mime = ?5 WHERE project_id = ?1 AND rel = ?2 AND kind <> 'original'",
            row.project_id, row.rel, hashed.value().hash, static_cast<std::int64_t>(hashed.value().bytes),
            mime_of(row.rel, hashed.value().head)));
      }
      return set_failed(db, row.project_id, row.rel, "mismatch");
    });
  }
  const std::string why = fmt::format("commit {}", status);
  co_return co_await on_pool<void>(*this, [&](const db::Db& db) { return set_failed(db, row.project_id, row.rel, why); });
}

// Sends nothing itself. set_failed drops the save and its parts, and the row comes up as a fresh
// one when its wait is over.
asio::awaitable<Stopped<void>> Engine::restart(const Unsaved& row, std::string why) {
  spdlog::warn("media: a save will start again project={} rel={} why={}", row.project_id, row.rel, why);
  co_return co_await on_pool<void>(*this, [&](const db::Db& db) { return set_failed(db, row.project_id, row.rel, why); });
}

// Called when read_exact gave nothing. Only a clear "no such file" marks the row as gone. A file
// that is there but shorter than recorded or not readable, or a check that itself fails, counts as
// a failed attempt and is tried again later.
asio::awaitable<Stopped<void>> Engine::vanished(const Unsaved& row) {
  co_return co_await on_pool<void>(*this, [&](const db::Db& db) -> Result<void> {
    std::error_code ec;
    if (!fs::exists(fs::path(row.dir) / row.rel, ec) && !ec) return set_gone(db, row.project_id, row.rel);
    return set_failed(db, row.project_id, row.rel, "unreadable");
  });
}

}  // namespace quorvella_core::blobs
