/*
 * Turns rows of the canvas tables into records, works out shot labels, covers and inboxes, and
 * moves a canvas on to its next revision. The loaders hand `node_row` or `note_row` to the shared
 * read helpers, and a column that cannot be read gives an error instead of a half-filled record.
 * Nodes come out with their approval as stored; `approvals` has to run over them afterwards to
 * drop those that no longer match the cover `frame_of` finds. Everything runs on the connection
 * passed in, so the three writes of `bump` hold together only inside a transaction of the
 * caller's.
 */
#include "core/canvas/rows.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::canvas::rows {

namespace json = quorvella_base::json;
namespace read = repo::read;

namespace {
constexpr std::int64_t kept_revisions = 500;
}  // namespace

Result<model::CanvasNode> node_row(const db::Row& row) {
  model::CanvasNode n;
  BOOST_OUTCOME_TRY(n.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(n.canvas_id, row.get<std::string>("canvas_id"));
  BOOST_OUTCOME_TRY(auto kind, row.get<std::string>("kind"));
  // The kind is stored as text, and a word `parse_kind` refuses fails the row: no node gets a
  // default kind.
  BOOST_OUTCOME_TRY(n.kind, model::parse_kind(kind));
  BOOST_OUTCOME_TRY(n.parent_id, row.get<std::optional<std::string>>("parent_id"));
  BOOST_OUTCOME_TRY(n.image_id, row.get<std::optional<std::string>>("image_id"));
  BOOST_OUTCOME_TRY(n.x, row.get<double>("x"));
  BOOST_OUTCOME_TRY(n.y, row.get<double>("y"));
  BOOST_OUTCOME_TRY(n.w, row.get<double>("w"));
  BOOST_OUTCOME_TRY(n.h, row.get<double>("h"));
  BOOST_OUTCOME_TRY(n.z, row.get<double>("z"));
  BOOST_OUTCOME_TRY(n.name, row.get<std::optional<std::string>>("name"));
  BOOST_OUTCOME_TRY(n.folded, row.get<bool>("folded"));
  BOOST_OUTCOME_TRY(auto data, row.get<std::string>("data_json"));
  // Most cards carry no data: an empty object needs no parse to be its own sorted form.
  if (data == "{}") {
    n.data = std::move(data);
  } else {
    // A parse failure is absorbed here, unlike the column errors above, so one unreadable
    // `data_json` does not stop the canvas from loading. Text that parses comes back sorted, so it
    // may differ from the stored text.
    auto parsed = json::parse_strict(data);
    n.data = parsed ? json::sorted(parsed.value()) : "{}";
  }
  BOOST_OUTCOME_TRY(auto approved, row.get<std::optional<std::string>>("approved_image_id"));
  BOOST_OUTCOME_TRY(auto approved_at, row.get<std::optional<std::string>>("approved_at"));
  // With either one missing the approver's columns are not read at all. `mine` and `photo_url`
  // stay unset here, as they depend on who is asking; `approvals` fills them.
  if (approved && approved_at) {
    model::Approval a;
    a.image_id = std::move(*approved);
    a.at = std::move(*approved_at);
    BOOST_OUTCOME_TRY(a.by_id, row.get<std::optional<std::string>>("approved_by"));
    BOOST_OUTCOME_TRY(auto by, row.get<std::optional<std::string>>("approved_name"));
    a.by = by.value_or("");
    n.approval = std::move(a);
  }
  return n;
}

Result<model::Note> note_row(const db::Row& row) {
  model::Note n;
  BOOST_OUTCOME_TRY(n.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(n.canvas_id, row.get<std::optional<std::string>>("canvas_id"));
  BOOST_OUTCOME_TRY(n.node_id, row.get<std::optional<std::string>>("node_id"));
  BOOST_OUTCOME_TRY(n.image_id, row.get<std::optional<std::string>>("image_id"));
  BOOST_OUTCOME_TRY(n.x, row.get<double>("x"));
  BOOST_OUTCOME_TRY(n.y, row.get<double>("y"));
  BOOST_OUTCOME_TRY(n.text, row.get<std::string>("text"));
  BOOST_OUTCOME_TRY(n.author, row.get<std::string>("author"));
  BOOST_OUTCOME_TRY(n.author_id, row.get<std::optional<std::string>>("author_id"));
  BOOST_OUTCOME_TRY(n.done_at, row.get<std::optional<std::string>>("done_at"));
  BOOST_OUTCOME_TRY(n.created_at, row.get<std::string>("created_at"));
  BOOST_OUTCOME_TRY(n.updated_at, row.get<std::string>("updated_at"));
  BOOST_OUTCOME_TRY(n.parent_id, row.get<std::optional<std::string>>("parent_id"));
  return n;
}

Result<std::vector<model::CanvasNode>> nodes_of(const db::Connection& c, std::string_view canvas_id) {
  // Built once, on the first call. The id settles equal `z` values, so the order is the same on
  // each read; shot numbers and default covers follow from it.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_canvas_nodes WHERE canvas_id = ?1 ORDER BY z, id", node_columns);
  return read::all(c, sql, node_row, canvas_id);
}

Result<std::optional<model::CanvasNode>> load_node(const db::Connection& c, std::string_view id) {
  return read::one(c, "SELECT * FROM live_canvas_nodes WHERE id = ?1", node_row, id);
}

// The note record has no film id, so the lambda reads `project_id` itself and then gives the same
// row to `note_row`. This is why the query takes every column: `note_columns` does not include the
// film's.
Result<std::optional<std::pair<std::string, model::Note>>> load_note(const db::Connection& c, std::string_view id) {
  return read::one(
      c, "SELECT * FROM live_notes WHERE id = ?1",
      [](const db::Row& row) -> Result<std::pair<std::string, model::Note>> {
        BOOST_OUTCOME_TRY(auto project, row.get<std::string>("project_id"));
        BOOST_OUTCOME_TRY(auto note, note_row(row));
        return std::pair{std::move(project), std::move(note)};
      },
      id);
}

Result<std::optional<std::string>> shot_label(const db::Connection& c, std::string_view shot_id) {
  // Counts the shots that sort at or before this one, itself included, so the first is 1. With a
  // at z 1 and b and c both at z 2, c counts a, b and c and becomes "Shot 3". `IS` matches two
  // null parents, where `=` would leave shots without a parent uncounted.
  BOOST_OUTCOME_TRY(auto n, c.query_optional<std::int64_t>(
                                "SELECT (SELECT COUNT(*) FROM live_canvas_nodes o WHERE o.canvas_id = n.canvas_id "
                                "AND o.kind = 'shot' AND o.parent_id IS n.parent_id AND (o.z < n.z OR (o.z = n.z "
                                "AND o.id <= n.id))) FROM live_canvas_nodes n WHERE n.id = ?1 AND n.kind = 'shot'",
                                shot_id));
  if (!n) return std::optional<std::string>{};
  return std::optional<std::string>(fmt::format("Shot {}", *n));
}

Result<std::vector<std::string>> own_folders(const db::Connection& c, std::string_view folder_id,
                                             std::string_view kind) {
  std::vector<std::string> out;
  if (kind != "scene" && kind != "asset") return out;
  // The folder comes first, ahead of any variants, and its id is passed on without checking that
  // the folder exists.
  out.emplace_back(folder_id);
  if (kind == "scene") return out;
  BOOST_OUTCOME_TRY(auto variants, repo::runs::first_texts(
                                       c, "SELECT id FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant'",
                                       folder_id));
  out.insert(out.end(), std::make_move_iterator(variants.begin()), std::make_move_iterator(variants.end()));
  return out;
}

Result<std::vector<std::string>> inbox_of(const db::Connection& c, std::string_view project_id,
                                          std::span<const std::string> folders, std::string_view canvas_id) {
  if (folders.empty()) return std::vector<std::string>{};
  // The folder ids travel as one JSON parameter, so the same statement serves any number of them.
  // Only cards on canvas ?3 take a picture out of the inbox; a card on another canvas leaves it
  // in.
  static const std::string sql =
      "SELECT i.id FROM images i WHERE i.project_id = ?1 AND i.scene_id IN (SELECT value FROM json_each(?2)) "
      "AND i.liked = 1 AND " +
      repo::rules::visible_among_many("i") +
      " AND NOT EXISTS (SELECT 1 FROM live_canvas_nodes n WHERE n.canvas_id = ?3 AND n.image_id = i.id) "
      "ORDER BY i.liked_at DESC, i.id";
  return repo::runs::first_texts(c, sql, project_id, read::id_list(folders), canvas_id);
}

// "cover" holds a card's id, not a picture's. With cards k1 showing p1 and k2 showing p2, in that
// order, a cover of "k2" answers p2; once k2 leaves the shot or p2 is hidden, the query no longer
// returns k2 and the answer is p1.
Result<std::optional<std::string>> frame_of(const db::Connection& c, const model::CanvasNode& shot) {
  static const std::string sql =
      "SELECT n.id, n.image_id FROM live_canvas_nodes n JOIN images_here i ON i.id = n.image_id "
      "WHERE n.parent_id = ?1 AND n.kind = 'card' AND " +
      repo::rules::visible("i") + " ORDER BY n.z, n.id";
  std::optional<std::string> cover_card;
  if (auto data = json::parse_strict(shot.data); data && data.value().is_object()) {
    if (const json::value* cover = data.value().get_object().if_contains("cover"); cover && cover->is_string()) {
      cover_card = std::string(cover->get_string());
    }
  }
  std::optional<std::string> first;
  std::optional<std::string> named;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto card, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto image, row.get<std::string>(1));
        // The first picture has to be copied before the next line may move `image` away; the other
        // way round, `first` could receive an emptied string.
        if (!first) first = image;
        if (cover_card && card == *cover_card) named = std::move(image);
        return success();
      },
      shot.id));
  return named ? named : first;
}

Result<void> approvals(const db::Connection& c, std::vector<model::CanvasNode>& nodes) {
  bool any = false;
  for (const model::CanvasNode& n : nodes) any = any || n.approval.has_value();
  // A canvas without approvals stops here and costs no query. Past this point `frame_of` runs once
  // for each approved shot.
  if (!any) return success();
  BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(c));
  for (model::CanvasNode& n : nodes) {
    if (!n.approval) continue;
    std::optional<std::string> cover;
    if (n.kind == model::NodeKind::shot) {
      auto found = frame_of(c, n);
      if (found) cover = std::move(found).value();
    }
    // Also true for an approval on a node that is not a shot and for a shot with no visible card.
    // Only the record in memory loses its approval: the row keeps it, so it shows again if that
    // picture becomes the cover once more.
    if (!cover || *cover != n.approval->image_id) {
      n.approval.reset();
      continue;
    }
    model::Approval& a = *n.approval;
    a.mine = a.by_id && *a.by_id == me;
    if (a.by_id) a.photo_url = sharing::photo_here(c, *a.by_id);
  }
  return success();
}

Result<std::int64_t> revision(const db::Connection& c, std::string_view canvas_id) {
  // SQLite's two-argument MAX is null when either side is null, so IFNULL is needed for a canvas
  // with no history. A column at 7 with a newest history row of 9 gives 9.
  return c.query_value<std::int64_t>(
      "SELECT MAX(revision, IFNULL((SELECT MAX(revision) FROM canvas_revisions WHERE canvas_id = ?1), 0)) "
      "FROM canvases /*all*/ WHERE id = ?1",
      canvas_id);
}

Result<std::int64_t> bump(const db::Connection& c, std::string_view canvas_id, const BatchTag& tag,
                          std::span<const std::string> touched) {
  // Above the column and every kept revision, so no revision is ever given twice.
  BOOST_OUTCOME_TRY(auto current, revision(c, canvas_id));
  const std::int64_t next = current + 1;
  BOOST_OUTCOME_TRY(c.execute("UPDATE canvases SET revision = ?2, updated_at = ?3 WHERE id = ?1", canvas_id, next,
                              db::now()));
  // The number goes into the history as well as the column. Without this row, a column lowered
  // later would let the same number be given again.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO canvas_revisions (canvas_id, revision, origin, op_id, touched_json) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              canvas_id, next, tag.origin, tag.op_id, read::id_list(touched)));
  // At revision 620 the bound is 120, so 121 to 620 stay; up to revision 500 the bound is zero or
  // less and no positive revision matches. The row just added is always above the bound, so
  // `revision` still finds the highest number.
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM canvas_revisions WHERE canvas_id = ?1 AND revision <= ?2", canvas_id,
                              next - kept_revisions));
  return next;
}

}  // namespace quorvella_core::canvas::rows
