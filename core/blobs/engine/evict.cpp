// Keeping the cache of account films' files within its budget.
#include "core/blobs/engine/evict.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/sharing/shares.hpp"
#include "core/variants/pool.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::blobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvella_base::outcome::success;

namespace {

constexpr std::uint64_t budget_cap = 50'000'000'000ull;
constexpr std::uint64_t free_floor = 2'000'000'000ull;
// Bounds one turn of the loop in `evict`, and with it the hashes sent to the server in that turn.
constexpr std::size_t per_pass = 100;

// Exactly 64 hex digits in either case. `prefetch_list` builds file names from hashes, and this
// keeps out an empty one, which is what a NULL column becomes there.
bool hash_named(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Runs a step on the blocking pool and turns its error into a local stop. The step is held by
// value in this coroutine's frame, since `blocking` takes it by reference; what the step itself
// captures by reference must outlive the await.
template <class T, class F>
asio::awaitable<Stopped<T>> pooled(Engine& e, F step) {
  auto r = co_await blocking<T>(e.runtime().blocking(), e.db(), step);
  if (!r) co_return Stop::local(r.error());
  co_return std::move(r.value());
}

boost::json::object check_body(const std::vector<std::string>& hashes, const std::string& project) {
  boost::json::array list;
  for (const auto& h : hashes) list.emplace_back(h);
  boost::json::object o;
  o["hashes"] = std::move(list);
  o["project"] = project;
  return o;
}

}  // namespace

std::uint64_t free_disk(const fs::path& path) {
  const std::string text = path.string();
  // `c_str()` would end at an embedded NUL, and `statvfs` would then measure some other path.
  if (text.find('\0') != std::string::npos) return std::numeric_limits<std::uint64_t>::max();
  struct statvfs st {};
  if (::statvfs(text.c_str(), &st) != 0) return std::numeric_limits<std::uint64_t>::max();
  // `f_bavail` leaves out blocks reserved for root, and it is counted in units of `f_frsize`. The
  // product is capped at the largest number instead of wrapping round.
  const std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

std::uint64_t Engine::budget(const fs::path& path) const {
  // With 100 GB free the budget is 20 GB; with 300 GB free a fifth would be 60 GB, so the cap of
  // 50 GB applies.
  const double fifth = static_cast<double>(free_space(path)) * 0.2;
  const std::uint64_t b = fifth >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(fifth);
  return std::min(b, budget_cap);
}

std::map<std::string, std::int64_t> Engine::take_shown() {
  std::map<std::string, std::int64_t> out;
  // Swaps under the lock, which is released at the end of the statement, so a path shown during
  // the exchange lands in one round or the next and isn't lost.
  std::swap(out, *shown_at_.locked());
  return out;
}

// Lists files that may go, oldest access first and then by rowid: present, saved, with no save
// under way, and in an account film that has no `media_keep` row. The small sizes, posters and
// strips of the open film are left out, while its originals and other sizes can still be listed.
Result<std::vector<Evictable>> evictable(const db::Conn& db, std::string_view open, std::size_t limit) {
  std::vector<Evictable> out;
  auto r = db.read();
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT m.project_id, m.rel, p.dir, m.hash, m.kind, m.bytes FROM media_files m JOIN projects p ON p.id = "
      "m.project_id AND p.account_id IS NOT NULL\n"
      "          WHERE m.here = 1 AND m.saved_at IS NOT NULL AND m.save_id IS NULL\n"
      "            AND NOT EXISTS (SELECT 1 FROM media_keep k WHERE k.project_id = m.project_id)\n"
      "            AND NOT (m.project_id = ?1 AND m.kind = 'size' AND m.of_size IN ('128', '256', '512', 'thumb', "
      "'poster', 'strip'))\n"
      "          ORDER BY m.last_access, m.rowid LIMIT ?2",
      [&](const db::Row& row) -> Result<void> {
        Evictable e;
        BOOST_OUTCOME_TRY(e.project_id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(e.rel, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(e.dir, row.get<std::string>(2));
        BOOST_OUTCOME_TRY(e.hash, row.get<std::string>(3));
        BOOST_OUTCOME_TRY(e.kind, row.get<std::string>(4));
        BOOST_OUTCOME_TRY(auto bytes, row.get<std::int64_t>(5));
        e.bytes = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
        out.push_back(std::move(e));
        return success();
      },
      open, static_cast<std::int64_t>(limit)));
  return out;
}

// Writes the times gathered by `shown` to the rows they belong to. A path that lies in no account
// film is dropped, and one whose relative path has no row updates nothing.
Result<void> flush_shown(const db::Conn& db, const std::vector<std::pair<std::string, std::int64_t>>& shown) {
  std::vector<std::pair<std::string, std::string>> films;
  {
    auto r = db.read();
    BOOST_OUTCOME_TRY(r->for_each("SELECT id, dir FROM projects WHERE account_id IS NOT NULL AND dir IS NOT NULL",
                                  [&](const db::Row& row) -> Result<void> {
                                    BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
                                    BOOST_OUTCOME_TRY(auto dir, row.get<std::string>(1));
                                    films.emplace_back(std::move(id), std::move(dir));
                                    return success();
                                  }));
  }
  // The reader's block has closed by now, so this step doesn't hold a read handle while it takes
  // the writer.
  auto w = db.conn();
  for (const auto& [path, at] : shown) {
    for (const auto& [id, dir] : films) {
      auto rel = rel_in(dir, path);
      if (!rel) continue;
      // `max` keeps the access time from moving backwards when the stored one is newer.
      BOOST_OUTCOME_TRY(w->execute(
          "UPDATE media_files SET last_access = max(last_access, ?3) WHERE project_id = ?1 AND rel = ?2", id, *rel, at));
    }
  }
  return success();
}

// Keeps "couldn't ask" apart from "holds none": a status other than 200 gives an empty optional,
// on which `evict` stops. A 200 without a usable "have" list gives an empty vector, so the files
// asked about are kept and marked unsaved.
asio::awaitable<Stopped<std::optional<std::vector<std::string>>>> Engine::holds(const sync::net::Headers& headers,
                                                                               const std::string& project,
                                                                               const std::vector<std::string>& hashes) {
  auto answered = co_await call("/v1/blobs/check", check_body(hashes, project), headers);
  if (!answered) co_return answered.error();
  if (answered.value().status != 200) {
    spdlog::info("media: couldn't check before evicting; keeping everything project={} status={}", project,
                 answered.value().status);
    co_return std::optional<std::vector<std::string>>();
  }
  std::vector<std::string> have;
  const auto* o = answered.value().body.if_object();
  const auto* list = o ? o->if_contains("have") : nullptr;
  if (list && list->is_array())
    for (const auto& h : list->as_array())
      if (h.is_string()) have.emplace_back(h.as_string());
  co_return std::optional<std::vector<std::string>>(std::move(have));
}

// Works in turns: measure the cache, list up to `per_pass` candidates, confirm them film by film,
// then delete the confirmed and mark the others unsaved. No file goes before the account is known
// to hold it or the film's share has ended here. A stop in a later turn returns the stop, not the
// bytes removed so far.
asio::awaitable<Stopped<std::uint64_t>> Engine::evict(sync::net::Headers headers, bool urgent) {
  auto first_dir = co_await pooled<std::optional<std::string>>(*this, [](const db::Db& db) {
    return db.read()->query_optional<std::string>(
        "SELECT dir FROM projects WHERE account_id IS NOT NULL AND dir IS NOT NULL LIMIT 1");
  });
  if (!first_dir) co_return first_dir.error();
  if (!first_dir.value()) co_return std::uint64_t{0};
  const fs::path volume = *first_dir.value();
  // Worked out once, before anything is deleted. Measured anew in each turn, the limit could rise
  // as deletions free up space.
  const std::uint64_t b = budget(volume);
  // With 100 GB free the budget is 20 GB, and an urgent pass goes down to 10 GB.
  const std::uint64_t limit = urgent ? b >> 1 : b;
  const std::string open = open_film().value_or("");
  std::uint64_t removed = 0;
  for (;;) {
    auto total = co_await pooled<std::int64_t>(*this, [](const db::Db& db) {
      return db.read()->query_value<std::int64_t>(
          "SELECT COALESCE(sum(m.bytes), 0) FROM media_files m JOIN projects p ON p.id = m.project_id AND p.account_id "
          "IS NOT NULL WHERE m.here = 1");
    });
    if (!total) co_return total.error();
    const std::uint64_t here = total.value() < 0 ? 0 : static_cast<std::uint64_t>(total.value());
    // Both conditions must hold. A cache within its budget is still trimmed while the volume has
    // under 2 GB free, until the candidates run out.
    if (here <= limit && free_space(volume) >= free_floor) co_return removed;
    auto listed = co_await pooled<std::vector<Evictable>>(*this, [&](const db::Db& db) { return evictable(db, open, per_pass); });
    if (!listed) co_return listed.error();
    const std::vector<Evictable>& candidates = listed.value();
    if (candidates.empty()) co_return removed;

    std::vector<std::string> films;
    std::map<std::string, std::vector<std::string>> hashes;
    for (const auto& c : candidates) {
      // `films` keeps the order in which films first appear among the candidates, so those with
      // the least recently shown files are asked about first.
      if (!hashes.contains(c.project_id)) films.push_back(c.project_id);
      hashes[c.project_id].push_back(c.hash);
    }
    auto ended = co_await pooled<std::set<std::string>>(*this, [&](const db::Db& db) -> Result<std::set<std::string>> {
      std::set<std::string> out;
      auto r = db.read();
      for (const auto& f : films) {
        BOOST_OUTCOME_TRY(bool gone, sharing::ended_here(*r, f));
        if (gone) out.insert(f);
      }
      return out;
    });
    if (!ended) co_return ended.error();
    // (film, hash) the account holds; a film whose share ended here is taken as holding all.
    std::set<std::pair<std::string, std::string>> confirmed;
    for (const auto& f : films) {
      // No request is made for such a film; its hashes are confirmed locally.
      if (ended.value().contains(f)) {
        for (const auto& h : hashes[f]) confirmed.emplace(f, h);
        continue;
      }
      auto held = co_await holds(headers, f, hashes[f]);
      if (!held) co_return held.error();
      // One film that can't be checked ends the whole pass. Nothing of this batch has been deleted
      // yet, so the answer counts earlier turns only.
      if (!held.value()) co_return removed;
      for (auto& h : *held.value()) confirmed.emplace(f, std::move(h));
    }
    // Matches on film and hash together: a hash held for one film doesn't confirm the same hash in
    // another.
    std::vector<Evictable> sure, unsure;
    for (const auto& c : candidates) (confirmed.contains({c.project_id, c.hash}) ? sure : unsure).push_back(c);
    if (!unsure.empty()) {
      // Not held after all: kept, and due for saving at once.
      auto unsaved = co_await pooled<int>(*this, [&](const db::Db& db) -> Result<int> {
        auto w = db.conn();
        for (const auto& c : unsure) {
          // Clearing `saved_at` also takes the row out of what `evictable` lists, so the next turn
          // moves on to other files.
          BOOST_OUTCOME_TRY(w->execute("UPDATE media_files SET saved_at = NULL, next_try = 0 WHERE project_id = ?1 AND rel = ?2",
                                       c.project_id, c.rel));
        }
        return 0;
      });
      if (!unsaved) co_return unsaved.error();
    }
    std::size_t taken = 0;
    if (!sure.empty()) {
      auto gone = co_await pooled<std::pair<std::uint64_t, std::size_t>>(
          *this, [&](const db::Db& db) -> Result<std::pair<std::uint64_t, std::size_t>> {
            std::uint64_t bytes = 0;
            std::size_t rows = 0;
            auto w = db.conn();
            for (const auto& c : sure) {
              const fs::path path = fs::path(c.dir) / c.rel;
              // Asked again for each file just before its removal, as the candidates were listed
              // before the calls to the server. A refused file keeps its row as it is.
              if (auto refused = bring::keep::check(path); !refused) {
                spdlog::warn("media: couldn't remove a cached file: {} rel={}", refused.error().to_string(), c.rel);
                continue;
              }
              std::error_code ec;
              // `fs::remove` answers false without an error when the file was already gone. Its
              // row is then still marked as not here, but its bytes aren't counted as removed.
              if (fs::remove(path, ec)) {
                bytes += c.bytes;
              } else if (ec) {
                spdlog::warn("media: couldn't remove a cached file: {} rel={}", ec.message(), c.rel);
                continue;
              }
              BOOST_OUTCOME_TRY(w->execute("UPDATE media_files SET here = 0 WHERE project_id = ?1 AND rel = ?2", c.project_id, c.rel));
              // For anything but a size, the scan record of the hash goes along with the file.
              if (c.kind != "size") {
                BOOST_OUTCOME_TRY(w->execute("DELETE FROM media_scanned WHERE project_id = ?1 AND hash = ?2", c.project_id, c.hash));
              }
              ++rows;
            }
            return std::pair{bytes, rows};
          });
      if (!gone) co_return gone.error();
      removed += gone.value().first;
      taken = gone.value().second;
    }
    // A pass that changed nothing would come back to the same files.
    if (unsure.empty() && taken == 0) co_return removed;
  }
}

// Names the small pictures an account film lacks on disk: one size per visible image and a poster
// per playable video. The list is empty when the film is unknown, belongs to no account or has no
// folder.
Result<std::vector<Want>> prefetch_list(const db::Conn& db, std::string_view project) {
  std::vector<Want> out;
  auto r = db.read();
  BOOST_OUTCOME_TRY(auto dir, r->query_optional<std::optional<std::string>>(
                                  "SELECT dir FROM projects WHERE id = ?1 AND account_id IS NOT NULL", project));
  // The outer optional is empty when no row matches, the inner one when `dir` is NULL.
  if (!dir || !*dir) return out;
  const fs::path folder = **dir;
  struct Pic {
    std::string hash, kind;
    std::int64_t side = 0;
  };
  std::vector<Pic> rows;
  // `UNION` drops identical rows, so a picture used twice with the same longer side is listed
  // once. `MAX(w, h)` is NULL when either is NULL, and the side is then taken as 0.
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT hash, 'i', MAX(w, h) FROM images WHERE project_id = ?1 AND hidden_at IS NULL UNION SELECT hash, 'v', 0 FROM "
      "videos WHERE project_id = ?1 AND playable = 1",
      [&](const db::Row& row) -> Result<void> {
        Pic p;
        BOOST_OUTCOME_TRY(auto hash, row.get<std::optional<std::string>>(0));
        BOOST_OUTCOME_TRY(p.kind, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto side, row.get<std::optional<std::int64_t>>(2));
        p.hash = hash.value_or("");
        p.side = side.value_or(0);
        rows.push_back(std::move(p));
        return success();
      },
      project));
  for (const Pic& p : rows) {
    if (!hash_named(p.hash)) continue;
    if (p.kind == "v") {
      if (!quorvella_base::is_file(folder / "posters" / (p.hash + ".webp"))) out.push_back(Size{p.hash, "poster"});
      continue;
    }
    // Chosen by the longer side: 300 asks for 256, while 128, 90 or an unknown side asks for 128.
    const std::uint32_t px = p.side > 128 ? 256 : 128;
    if (!variants::find(folder, p.hash, px)) out.push_back(Size{p.hash, std::to_string(px)});
  }
  return out;
}

// Records the open film, which `evict` reads to spare its small sizes, and starts fetching the
// missing ones in the background. An empty id closes the film and fetches nothing; opening the
// same film again after that counts as a change.
void Engine::set_open(std::string project_id) {
  bool changed = false;
  {
    // The comparison and the store share one lock, so two calls opening the same film at once
    // can't both see a change.
    auto open = open_.locked();
    const std::string before = open->value_or("");
    changed = !project_id.empty() && project_id != before;
    *open = project_id.empty() ? std::nullopt : std::optional(project_id);
  }
  if (!changed) return;
  // As a coroutine lambda it captures nothing; engine and project id are parameters, kept in its
  // frame after `set_open` returns. The inner `step` may refer to `project` because it is awaited
  // in that same frame.
  auto task = [](std::shared_ptr<Engine> self, std::string project) -> asio::awaitable<void> {
    auto step = [&](const db::Db& db) { return prefetch_list(db, project); };
    auto wants = co_await blocking<std::vector<Want>>(self->runtime().blocking(), self->db(), step);
    // A failed listing ends the task quietly; the film stays recorded as open.
    if (!wants) co_return;
    // The returned handles are dropped, as nobody waits for these downloads here.
    for (const Want& w : wants.value()) (void)self->fetching(project, w);
  };
  asio::co_spawn(rt_->executor(), task(shared_from_this(), std::move(project_id)), asio::detached);
}

}  // namespace quorvella_core::blobs
