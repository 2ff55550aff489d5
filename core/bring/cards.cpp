/*
 * Works out what a film's home-screen card shows from its bring-in row, its runs and its files.
 * cards takes one snapshot for the whole list, calls card for films with a bring-in row, and falls
 * back to `here` for those local_projects still offers. card tests its cases in a fixed order,
 * done, failed, sending, videos in flight, then an estimate, and the first that fits wins.
 */
#include "core/bring/cards.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/bring/generate.hpp"
#include "core/db/db.hpp"
#include "core/reads/read.hpp"
#include "core/reads/settings.hpp"

namespace quorvella_core::bring {

// A bring-in row rules a film out in two cases: it belongs to this account, or its state is past
// waiting and claimed. So a film still waiting for account A is offered to account B too, which
// matches the rows that queue in ask.cpp may move over.
Result<std::vector<std::string>> local_projects(const db::Connection& c, std::string_view account) {
  return reads::first_texts(c,
                            "SELECT id FROM projects WHERE account_id IS NULL AND id NOT IN (SELECT project_id FROM "
                            "bring_ins WHERE account_id = ?1 OR state NOT IN ('waiting', 'claimed')) ORDER BY created_at",
                            account);
}

Result<std::int64_t> in_flight(const db::Connection& c, std::string_view project_id,
                               const std::optional<std::string>& medium) {
  // in_flight_sql brings its own outer brackets; without them its OR would escape the project
  // test. When ?2 is null the media test drops out and runs of every medium count.
  static const std::string sql = fmt::format(
      "SELECT count(*) FROM runs WHERE project_id = ?1 AND {} AND (?2 IS NULL OR media = ?2)", in_flight_sql);
  return c.query_value<std::int64_t>(sql, project_id, medium);
}

// Two images sharing a hash, a third image, one video and one document with all three paths give 3
// distinct hashes plus 3 paths; with missing at 1 the answer is 5.
Result<std::int64_t> estimate(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto media, c.query_value<std::int64_t>(
                                    "SELECT count(DISTINCT h) FROM (SELECT hash AS h FROM images WHERE project_id = ?1 "
                                    "UNION ALL SELECT sha256 FROM uploads WHERE project_id = ?1 "
                                    "UNION ALL SELECT hash FROM videos WHERE project_id = ?1) WHERE coalesce(h, '') <> ''",
                                    project_id));
  // A comparison yields 0 or 1 in SQLite, so a row adds one for each path it has. The outer
  // COALESCE turns the null sum of no rows into 0.
  BOOST_OUTCOME_TRY(auto documents,
                    c.query_value<std::int64_t>(
                        "SELECT COALESCE(sum((COALESCE(rel_path, '') <> '') + (COALESCE(rel_text_path, '') <> '') + "
                        "(COALESCE(rel_thumb_path, '') <> '')), 0) FROM live_project_files WHERE project_id = ?1",
                        project_id));
  auto missing = c.query_optional<std::int64_t>("SELECT missing FROM bring_ins WHERE project_id = ?1", project_id);
  // A failed query, a film without a row and a real 0 all subtract nothing.
  const std::int64_t m = missing && missing.value() ? *missing.value() : 0;
  return media + documents - m;
}

Result<std::optional<Card>> card(const db::Connection& c, std::string_view project_id) {
  using S = Card::State;
  BOOST_OUTCOME_TRY(auto user, reads::setting(c, "user_id"));
  const std::string account = user ? *user : "local";
  struct Row {
    std::string state;
    std::int64_t missing = 0;
    std::optional<std::string> failed;
    std::int64_t unsaved = 0;
    bool seen = false;
  };
  // A row still waiting or claimed counts for its own account alone; past those states it is shown
  // whichever account is current.
  BOOST_OUTCOME_TRY(auto row, reads::one(
                                  c,
                                  "SELECT state, missing, failed, unsaved, seen FROM bring_ins WHERE project_id = ?1 "
                                  "AND (account_id = ?2 OR state NOT IN ('waiting', 'claimed'))",
                                  [](const db::Row& r) -> Result<Row> {
                                    Row out;
                                    BOOST_OUTCOME_TRY(out.state, r.get<std::string>(0));
                                    BOOST_OUTCOME_TRY(out.missing, r.get<std::int64_t>(1));
                                    BOOST_OUTCOME_TRY(out.failed, r.get<std::optional<std::string>>(2));
                                    BOOST_OUTCOME_TRY(out.unsaved, r.get<std::int64_t>(3));
                                    BOOST_OUTCOME_TRY(out.seen, r.get<bool>(4));
                                    return out;
                                  },
                                  project_id, account));
  if (!row) return std::optional<Card>{};
  if (row->state == "done") {
    // The card for missing pictures stays until the row is marked seen.
    if (row->missing >= 1 && !row->seen) return std::optional<Card>(Card{S::missing, 0, 0, row->missing});
    return std::optional<Card>{};
  }
  // Tested before the sending state, so a film that failed while sending shows the failure and not
  // its progress.
  if (row->failed) {
    if (*row->failed == "room") return std::optional<Card>(Card{S::no_room});
    // At least 1, so a failure without a counted change doesn't show as zero: unsaved 0 gives 1,
    // and 4 stays 4.
    return std::optional<Card>(Card{S::unsaved, 0, 0, std::max<std::int64_t>(row->unsaved, 1)});
  }
  if (row->state == "sending") {
    Card out{S::coming};
    // An aggregate without GROUP BY gives exactly one row, so the callback runs once even when the
    // film has no files, and sets both numbers to 0.
    BOOST_OUTCOME_TRY(c.for_each("SELECT count(*) FILTER (WHERE saved_at IS NOT NULL), count(*) FROM media_files "
                                 "WHERE project_id = ?1 AND kind IN ('original', 'file') AND here = 1",
                                 [&](const db::Row& r) -> Result<void> {
                                   BOOST_OUTCOME_TRY(out.done, r.get<std::int64_t>(0));
                                   BOOST_OUTCOME_TRY(out.total, r.get<std::int64_t>(1));
                                   return success();
                                 },
                                 project_id));
    return std::optional<Card>(out);
  }
  BOOST_OUTCOME_TRY(auto videos, in_flight(c, project_id, std::string("video")));
  if (videos > 0) return std::optional<Card>(Card{S::waits, 0, 0, videos});
  BOOST_OUTCOME_TRY(auto total, estimate(c, project_id));
  // Until sending starts, progress is 0 of the estimate; after that the counts come from
  // media_files.
  return std::optional<Card>(Card{S::coming, 0, total});
}

Result<std::vector<std::optional<Card>>> cards(const db::Conn& c, std::span<const std::string> project_ids) {
  return db::read_snapshot(c, [&](const db::Connection& r) -> Result<std::vector<std::optional<Card>>> {
    // Only the films with a bring-in row are looked at one by one; the rest have no card of their own.
    BOOST_OUTCOME_TRY(auto with_rows, reads::first_texts(r, "SELECT project_id FROM bring_ins"));
    const std::unordered_set<std::string> rows(with_rows.begin(), with_rows.end());
    BOOST_OUTCOME_TRY(auto account, signed_in(r));
    std::unordered_set<std::string> local;
    if (account) {
      BOOST_OUTCOME_TRY(auto ids, local_projects(r, *account));
      local.insert(ids.begin(), ids.end());
    }
    std::vector<std::optional<Card>> out;
    out.reserve(project_ids.size());
    for (const std::string& id : project_ids) {
      std::optional<Card> got;
      if (rows.contains(id)) {
        BOOST_OUTCOME_TRY(got, card(r, id));
      }
      // A row waiting for another account gives no card, yet its film can still be `here`. A done
      // film can't, since local_projects leaves it out.
      if (!got && local.contains(id)) got = Card{Card::State::here};
      // An empty entry is pushed too, so positions match those in project_ids.
      out.push_back(std::move(got));
    }
    return out;
  });
}

}  // namespace quorvella_core::bring
