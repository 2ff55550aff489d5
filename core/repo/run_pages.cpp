// The run lists and the pages of a folder: one statement picks the ids on the writer, then
// `readable_runs` loads them on a reader, so a list costs the same few statements however long.

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::repo::runs {

namespace {

// The page's folders: the folder itself (deleted or not) and its live variants; ?2 is the folder.
constexpr std::string_view folders =
    "(SELECT id FROM scenes WHERE id = ?2 OR (parent_id = ?2 AND kind = 'variant' AND deleted_at IS NULL))";

// Which runs a folder's page shows. A run made in the folder stays while none of its visible
// pictures went elsewhere (and a finished one while it has any); a run made elsewhere comes in
// with a visible picture filed here.
std::string page_filter(bool liked_only) {
  if (liked_only) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.liked = 1 AND i.hidden_at IS NULL "
        "AND i.scene_id IN {})",
        folders);
  }
  return fmt::format(
      "r.media = 'image' AND ((r.scene_id IN {0} "
      "AND NOT EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.hidden_at IS NULL "
      "AND (i.scene_id IS NULL OR i.scene_id NOT IN {0})) "
      "AND (r.status <> 'done' OR EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.hidden_at IS NULL))) "
      "OR EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.hidden_at IS NULL AND i.scene_id IN {0}))",
      folders);
}

}  // namespace

namespace detail {

std::string_view list_sql() {
  return "SELECT id FROM runs WHERE project_id = ?1 AND hidden_at IS NULL AND media = 'image' "
         "ORDER BY created_at DESC, id DESC LIMIT ?2";
}

std::string page_sql(bool liked_only, bool before, bool since) {
  // Every parameter stays in the text so the binding never changes; the plain range on
  // created_at beside a given cursor lets the planner seek the film's index instead of scanning.
  return fmt::format(
      "SELECT r.id FROM runs r WHERE r.project_id = ?1 AND r.hidden_at IS NULL AND {} "
      "AND (?4 IS NULL OR r.created_at < ?4 OR (r.created_at = ?4 AND r.id < ?5)){} "
      "AND (?6 IS NULL OR r.created_at > ?6 OR (r.created_at = ?6 AND r.id >= ?7)){} "
      "ORDER BY r.created_at DESC, r.id DESC LIMIT ?3",
      page_filter(liked_only), before ? " AND r.created_at <= ?4" : "", since ? " AND r.created_at >= ?6" : "");
}

std::string runs_in_sql(std::span<const RunStatus> statuses) {
  // The statuses come from the closed set, never from outside text.
  std::string list;
  for (RunStatus s : statuses) list += fmt::format("{}'{}'", list.empty() ? "" : ",", s.text());
  return fmt::format(
      "SELECT r.id, p.account_id IS NOT NULL, r.intent_id FROM runs r JOIN projects p ON p.id = r.project_id "
      "WHERE r.status IN ({}) ORDER BY r.created_at",
      list);
}

}  // namespace detail

using detail::page_sql;
using detail::runs_in_sql;

Result<std::vector<Run>> list_runs(const db::Conn& c, std::string_view project_id, std::int64_t limit) {
  BOOST_OUTCOME_TRY(auto ids, first_texts(*c.conn(), detail::list_sql(), project_id, limit));
  return readable_runs(c, ids, [](Run&) {});
}

Result<std::vector<Run>> scene_runs_page(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                         bool liked_only, const std::optional<RunCursor>& before,
                                         const std::optional<RunCursor>& since, std::int64_t limit) {
  auto at = [](const std::optional<RunCursor>& k) { return k ? std::optional<std::string>(k->at) : std::nullopt; };
  auto id = [](const std::optional<RunCursor>& k) { return k ? std::optional<std::string>(k->id) : std::nullopt; };
  BOOST_OUTCOME_TRY(auto ids, first_texts(*c.conn(), page_sql(liked_only, before.has_value(), since.has_value()),
                                          project_id, folder_id, limit, at(before), id(before), at(since), id(since)));
  BOOST_OUTCOME_TRY(auto here,
                    first_texts(*c.conn(), fmt::format("SELECT id FROM scenes WHERE id IN {} AND project_id = ?1", folders),
                                project_id, folder_id));
  auto filed_here = [&](const models::Image& i) {
    if (!i.scene_id || (liked_only && !i.liked)) return false;
    return std::find(here.begin(), here.end(), *i.scene_id) != here.end();
  };
  return readable_runs(c, ids, [&](Run& r) { std::erase_if(r.images, [&](const auto& i) { return !filed_here(i); }); });
}

Result<std::vector<Run>> runs_in(const db::Conn& c, std::span<const RunStatus> statuses) {
  // The runs the generation service makes for an account film (their id derived from the
  // intent) are never resumed here.
  std::vector<std::string> ids;
  BOOST_OUTCOME_TRY(c.conn()->for_each(runs_in_sql(statuses), [&](const db::Row& row) -> Result<void> {
    BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
    BOOST_OUTCOME_TRY(bool account, row.get<bool>(1));
    BOOST_OUTCOME_TRY(auto intent, row.get<std::optional<std::string>>(2));
    if (!(account && intent && id == quorvella_gen::press::run_id(*intent))) ids.push_back(std::move(id));
    return success();
  }));
  return readable_runs(c, ids, [](Run&) {});
}

}  // namespace quorvella_core::repo::runs

quorvella_base::json::Read<quorvella_core::repo::runs::RunCursor>
quorvella_base::json::Decode<quorvella_core::repo::runs::RunCursor>::read(const boost::json::value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "RunCursor", 2));
  quorvella_core::repo::runs::RunCursor k;
  BOOST_OUTCOME_TRY(k.at, f.required<std::string>("at"));
  BOOST_OUTCOME_TRY(k.id, f.required<std::string>("id"));
  return k;
}
