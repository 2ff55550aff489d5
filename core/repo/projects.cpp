/*
 * Turns film rows into what the home screen, the Brief's sending and film creation need.
 * project_cards reads the film list, per-film tallies and covers through one connection, joins
 * them by film id and sorts the result by latest activity. Covers are filled in two passes that
 * share one map, so the second pass sees what the first put there. choose_folder reads the slugs
 * already taken from the table, then lets mkdir decide which of the free ones it gets.
 */
#include "core/repo/projects.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"

namespace quorvella_core::repo::projects {

namespace json = quorvella_base::json;
namespace fs = std::filesystem;

// The film's own object is extended in place, which keeps its keys ahead of the card's. emplace
// leaves a key that is already there untouched, so a card key named like a film key would be
// dropped silently.
json::value to_json(const ProjectCard& card) {
  json::value v = models::to_json(card.project);
  json::object& out = v.as_object();
  out.emplace("scene_count", card.scene_count);
  out.emplace("last_activity", card.last_activity);
  out.emplace("cover", json::to_value(card.cover));
  out.emplace("making", card.making);
  if (card.bring) out.emplace("bring", bring::to_json(*card.bring));
  if (card.owner) out.emplace("owner", sharing::to_json(*card.owner));
  if (card.role) out.emplace("role", *card.role);
  out.emplace("workspace_id", json::to_value(card.workspace_id));
  return v;
}

// Columns are looked up by name, so the order of a SELECT doesn't matter, but a query that leaves
// one of them out can't use this reader. The first column that fails to read ends it with that
// error.
Result<Project> project_row(const db::Row& row) {
  Project p;
  BOOST_OUTCOME_TRY(p.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(p.name, row.get<std::string>("name"));
  BOOST_OUTCOME_TRY(p.slug, row.get<std::string>("slug"));
  BOOST_OUTCOME_TRY(p.dir, row.get<std::string>("dir"));
  BOOST_OUTCOME_TRY(p.context_path, row.get<std::string>("context_path"));
  BOOST_OUTCOME_TRY(p.context_version, row.get<std::int64_t>("context_version"));
  BOOST_OUTCOME_TRY(p.created_at, row.get<std::string>("created_at"));
  return p;
}

Result<Project> get_project(const db::Conn& c, std::string_view id) {
  BOOST_OUTCOME_TRY(auto found, read::one(*c.conn(), "SELECT * FROM projects WHERE id = ?1", project_row, id));
  if (!found) return Error::not_found(fmt::format("project {}", id));
  return std::move(*found);
}

// Films created at the same stamp fall back to rowid, the later inserted first, so the order stays
// the same from one read to the next.
Result<std::vector<Project>> list_projects(const db::Conn& c) {
  return db::read_on(c, [](const db::Connection& r) {
    return read::all(r,
                     "SELECT * FROM projects WHERE deleted_at IS NULL AND id NOT IN "
                     "(SELECT project_id FROM project_shares WHERE ended_at IS NOT NULL) ORDER BY created_at DESC, "
                     "rowid DESC",
                     project_row);
  });
}

Result<void> owner_only(const db::Connection& c, std::string_view project_id) {
  // Two layers of optional: the outer is empty when there is no such film, the inner when its role
  // is NULL. Both pass below, and so does the stored text "owner".
  BOOST_OUTCOME_TRY(
      auto role, c.query_optional<std::optional<std::string>>("SELECT role FROM projects WHERE id = ?1", project_id));
  if (!role || !*role || **role == "owner") return success();
  return Error::rejected("Only the film's owner can do that.");
}

Result<bool> making(const db::Connection& c, std::string_view project_id) {
  // These four statuses are spelled out again in tallies for the cards; a change to one list
  // belongs in the other too, or a card and this answer would disagree.
  BOOST_OUTCOME_TRY(auto n, c.query_value<std::int64_t>("SELECT COUNT(*) FROM runs WHERE project_id = ?1 AND status IN "
                                                        "('submitting','queued','running','collecting')",
                                                        project_id));
  return n > 0;
}

Result<std::pair<std::optional<std::string>, std::int64_t>> context_sent(const db::Conn& c, std::string_view id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto found, read::one(*w, "SELECT context_hash, context_version FROM projects WHERE id = ?1",
                                           read::columns<std::optional<std::string>, std::int64_t>, id));
  // A missing film has to be told apart from a film whose hash is still NULL: the first is an
  // error, the second a pair with an empty hash and the stored version.
  if (!found) return Error(db::no_row_error());
  auto [hash, version] = std::move(*found);
  return std::make_pair(std::move(hash), version);
}

Result<std::int64_t> mark_context_sent(const db::Conn& c, std::string_view id, std::string_view hash) {
  auto w = c.conn();
  // SQLite works out the right-hand sides from the row as it was, so the CASE compares the old
  // hash with the new one although both columns are set together. With version 4 and hash "a",
  // sending "b" gives 5, and sending "b" again leaves 5.
  BOOST_OUTCOME_TRY(
      w->execute("UPDATE projects SET context_version = context_version + "
                 "(CASE WHEN context_hash IS ?2 THEN 0 ELSE 1 END), context_hash = ?2 WHERE id = ?1",
                 id, hash));
  return w->query_value<std::int64_t>("SELECT context_version FROM projects WHERE id = ?1", id);
}

namespace {

// Spliced into both statements below, where "i" is the alias of the inner images table. Globals of
// one file are initialised from top to bottom, so this has to stay above them.
const std::string visible = rules::visible("i");

// Up to three covers of every film: its liked visible pictures, newest liked first, then its
// newest visible ones whose thumbnail is not on the cover yet. Each film's few are taken from
// the head of its own index range, so its other pictures are never read, and the newest are
// looked for only in the films the liked ones leave short.
const std::string liked_sql = fmt::format(
    "SELECT f.value, c.thumb_path FROM json_each(?1) f JOIN images_here c ON c.id IN (SELECT i.id FROM images i "
    "WHERE i.project_id = f.value AND i.liked = 1 AND {} ORDER BY i.liked_at DESC, i.id LIMIT 3) "
    "ORDER BY f.key, c.liked_at DESC, c.id",
    visible);
// Six are fetched for at most three places because some may repeat a thumbnail. With A already on
// the cover and A, B, B, C the newest, B and C are added. The outer ORDER BY repeats the inner one
// since IN passes on no order.
const std::string newest_sql = fmt::format(
    "SELECT f.value, c.thumb_path FROM json_each(?1) f JOIN images_here c ON c.id IN (SELECT i.id FROM images i "
    "WHERE i.project_id = f.value AND {} ORDER BY i.created_at DESC, i.idx LIMIT 6) "
    "ORDER BY f.key, c.created_at DESC, c.idx",
    visible);

using Covers = std::unordered_map<std::string, std::vector<std::string>>;

// Liked pictures go on as they come, two of equal bytes twice; a newest one only when its
// thumbnail isn't there yet.
enum class Repeats { kept, skipped };

// Appends to whatever `out` already holds, in the order the rows arrive. A film without rows gets
// no entry, so readers of the map must use find.
Result<void> add_covers(const db::Connection& c, const std::string& sql, std::span<const std::string> films,
                        Repeats repeats, Covers& out) {
  return c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto thumb, row.get<std::string>(1));
        auto& cover = out[film];
        // A full cover only skips this row; the reading goes on, because rows of other films
        // follow.
        if (cover.size() >= 3) return success();
        if (repeats == Repeats::kept || std::find(cover.begin(), cover.end(), thumb) == cover.end())
          cover.push_back(std::move(thumb));
        return success();
      },
      read::id_list(films));
}

Result<Covers> covers(const db::Connection& c, const std::vector<Project>& films) {
  std::vector<std::string> ids;
  ids.reserve(films.size());
  for (const Project& p : films) ids.push_back(p.id);
  Covers out;
  BOOST_OUTCOME_TRY(add_covers(c, liked_sql, ids, Repeats::kept, out));
  // Drops the films whose cover is full. One with no entry had no liked visible picture and stays
  // in the list for the second pass.
  std::erase_if(ids, [&](const std::string& id) {
    auto it = out.find(id);
    return it != out.end() && it->second.size() >= 3;
  });
  if (!ids.empty()) {
    BOOST_OUTCOME_TRY(add_covers(c, newest_sql, ids, Repeats::skipped, out));
  }
  return out;
}

// What the cards show of every film beside its cover, by film.
struct Tally {
  std::int64_t scene_count = 0;
  // Empty when the film has no run; the card then shows the film's creation stamp.
  std::optional<std::string> last;
  bool making = false;
  std::optional<std::string> role;
  std::optional<std::string> workspace_id;
};

// Three grouped reads over whole tables instead of several queries per film. Each adds to the same
// entry through out[film], so a film without scenes or runs keeps the defaults, and films absent
// from the home screen get entries that go unused.
Result<std::unordered_map<std::string, Tally>> tallies(const db::Connection& c) {
  std::unordered_map<std::string, Tally> out;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT project_id, COUNT(*) FROM scenes WHERE kind = 'scene' AND deleted_at IS NULL GROUP BY project_id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(out[film].scene_count, row.get<std::int64_t>(1));
        return success();
      }));
  // The IN test is 1 or 0 for each run, so its MAX is 1 as soon as one run is under way: 0, 0, 1
  // gives true.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT project_id, MAX(created_at), MAX(status IN ('submitting','queued','running','collecting')) FROM runs "
      "GROUP BY project_id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
        Tally& t = out[film];
        BOOST_OUTCOME_TRY(t.last, row.get<std::optional<std::string>>(1));
        BOOST_OUTCOME_TRY(t.making, row.get<bool>(2));
        return success();
      }));
  BOOST_OUTCOME_TRY(c.for_each("SELECT id, role, workspace_id FROM projects", [&](const db::Row& row) -> Result<void> {
    BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
    Tally& t = out[film];
    BOOST_OUTCOME_TRY(t.role, row.get<std::optional<std::string>>(1));
    BOOST_OUTCOME_TRY(t.workspace_id, row.get<std::optional<std::string>>(2));
    return success();
  }));
  return out;
}

}  // namespace

Result<std::vector<ProjectCard>> project_cards(const db::Conn& c) {
  // The helpers are all handed `r`, so the list, tallies and covers describe the same state of the
  // database and can be matched by id.
  return db::read_snapshot(c, [](const db::Connection& r) -> Result<std::vector<ProjectCard>> {
    BOOST_OUTCOME_TRY(auto films, list_projects(r));
    BOOST_OUTCOME_TRY(auto tally, tallies(r));
    BOOST_OUTCOME_TRY(auto cover, covers(r, films));
    std::vector<ProjectCard> cards;
    cards.reserve(films.size());
    for (Project& p : films) {
      ProjectCard card;
      Tally& t = tally[p.id];
      card.scene_count = t.scene_count;
      // The creation stamp is copied, not moved, because `p` is still needed whole further down.
      card.last_activity = t.last ? std::move(*t.last) : p.created_at;
      if (auto it = cover.find(p.id); it != cover.end()) card.cover = std::move(it->second);
      card.making = t.making;
      BOOST_OUTCOME_TRY(card.owner, sharing::owner(r, p.id));
      card.workspace_id = std::move(t.workspace_id);
      // The role means something on the card only beside the owner of a shared film.
      if (card.owner) card.role = std::move(t.role);
      // Moved last: the id and creation stamp of `p` are read above.
      card.project = std::move(p);
      cards.push_back(std::move(card));
    }
    // Stamps are compared as text. Being stable, the sort leaves films with equal activity in
    // list_projects' order, newest created first.
    std::stable_sort(cards.begin(), cards.end(),
                     [](const ProjectCard& a, const ProjectCard& b) { return a.last_activity > b.last_activity; });
    return cards;
  });
}

namespace {

// The number of a numbered slug's tail as a new film's slug would write it: 2 and up, digits
// only, no leading zero.
std::optional<int> slug_number(std::string_view tail) {
  // At most nine digits keeps the sum below within an int: 999999999 fits, ten digits might not.
  if (tail.empty() || tail.size() > 9 || tail.front() == '0') return std::nullopt;
  int n = 0;
  for (char ch : tail) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  // The bare slug stands for 1, so "-1" is never written by the loop and can't block it. "12"
  // gives 12; "1", "07" and "2b" give none.
  if (n < 2) return std::nullopt;
  return n;
}

}  // namespace

Result<NewFolder> choose_folder(const db::Connection& c, const fs::path& films, std::string_view name) {
  std::error_code ec;
  fs::create_directories(films, ec);
  if (ec) return quorvella_base::IoError::from_errno(ec.value(), fmt::format("couldn't make {}", films.string()));
  const std::string base = slugify(name);
  const std::string numbered = base + "-";
  // The slugs this name could take, read in one range of the slug index instead of a probe per
  // numbered slug already taken, kept as the numbers taken: only a number as the loop writes
  // it (2 and up, no leading zero) can stand in its way.
  bool bare_taken = false;
  std::vector<int> numbers;
  // In ASCII "." comes right after "-", so the range from "night-" up to "night." holds exactly
  // the slugs starting with "night-". "night-fall" is read too, but slug_number turns it away;
  // "nightfall" is outside.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT slug FROM projects WHERE slug = ?1 OR (slug >= ?2 AND slug < ?3)",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto slug, row.get<std::string>(0));
        if (slug == base) {
          bare_taken = true;
        } else if (slug.starts_with(numbered)) {
          if (auto n = slug_number(std::string_view(slug).substr(numbered.size()))) numbers.push_back(*n);
        }
        return success();
      },
      base, numbered, base + "."));
  std::sort(numbers.begin(), numbers.end());
  // `at` only moves forward, which suits a counter that only rises; asking for a smaller number
  // later could miss it. It also needs `numbers` sorted and unchanged from here on.
  auto number_taken = [&, at = numbers.cbegin()](int n) mutable {
    at = std::lower_bound(at, numbers.cend(), n);
    return at != numbers.cend() && *at == n;
  };
  // Number 1 stands for the bare slug.
  for (int counter = 1;; ++counter) {
    if (counter == 1 ? bare_taken : number_taken(counter)) continue;
    const std::string candidate = counter == 1 ? base : fmt::format("{}-{}", base, counter);
    const fs::path dir = films / candidate;
    // mkdir checks and creates in one step, so a folder that appears meanwhile can't be taken
    // over. With the bare slug, 2 and 4 taken in the table and a "-3" folder on disk, 3 fails with
    // EEXIST, 4 is skipped and 5 is made.
    if (::mkdir(dir.c_str(), 0777) == 0) return NewFolder{candidate, dir};
    // A folder of that name already on disk takes the slug as a row does.
    if (errno != EEXIST)
      return quorvella_base::IoError::from_errno(errno, fmt::format("couldn't make {}", dir.string()));
  }
}

}  // namespace quorvella_core::repo::projects
