#include "core/canvas/rows.hpp"

#include "base/json.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::canvas::rows {

namespace json = quorvella_base::json;

namespace {
constexpr std::int64_t kept_revisions = 500;
}

Result<model::CanvasNode> node_row(const db::Row& row) {
  model::CanvasNode n;
  BOOST_OUTCOME_TRY(n.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(n.canvas_id, row.get<std::string>("canvas_id"));
  BOOST_OUTCOME_TRY(auto kind, row.get<std::string>("kind"));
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
  auto parsed = json::parse_strict(data);
  n.data = parsed ? json::sorted(parsed.value()) : "{}";
  BOOST_OUTCOME_TRY(auto approved, row.get<std::optional<std::string>>("approved_image_id"));
  BOOST_OUTCOME_TRY(auto approved_at, row.get<std::optional<std::string>>("approved_at"));
  if (approved && approved_at) {
    model::Approval a;
    a.image_id = std::move(*approved);
    BOOST_OUTCOME_TRY(a.by_id, row.get<std::optional<std::string>>("approved_by"));
    BOOST_OUTCOME_TRY(auto by, row.get<std::optional<std::string>>("approved_name"));
    a.by = by.value_or("");
    n.approval = std::move(a);
  }
  return n;
}

Result<std::int64_t> bump(const db::Connection& c, std::string_view canvas_id, const BatchTag& tag,
                          std::span<const std::string> touched) {
  BOOST_OUTCOME_TRY(
      c.execute("UPDATE canvases SET revision = revision + 1, updated_at = ?2 WHERE id = ?1", canvas_id, db::now()));
  BOOST_OUTCOME_TRY(auto revision,
                    c.query_value<std::int64_t>("SELECT revision FROM canvases /*all*/ WHERE id = ?1", canvas_id));
  json::array ids;
  for (const std::string& id : touched) ids.emplace_back(id);
  BOOST_OUTCOME_TRY(
      c.execute("INSERT OR REPLACE INTO canvas_revisions (canvas_id, revision, origin, op_id, touched_json) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                canvas_id, revision, tag.origin, tag.op_id, json::write(ids)));
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM canvas_revisions WHERE canvas_id = ?1 AND revision <= ?2", canvas_id,
                              revision - kept_revisions));
  return revision;
}

}  // namespace quorvella_core::canvas::rows
