#include "core/repo/generator.hpp"

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/blobs/gone.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/settings.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_gen::models {
static boost::json::value json_value(RefKind k) { return to_json(k); }
}  // namespace quorvella_gen::models

namespace quorvella_core::repo::generator {

namespace json = quorvella_base::json;
namespace gm = quorvella_gen::models;

BOOST_DESCRIBE_STRUCT(RefView, (), (id, source, kind, thumb_path, w, h, missing, label, asset_kind, image_id))

json::value to_json(const RefView& v) { return json::to_value(v); }

GenSettings new_composer() {
  GenSettings s;
  const auto rows = quorvella_gen::capabilities::models();
  if (!rows.empty()) s.model_id = rows.front().id;
  s.aspect = "1:1";
  s.count = 4;
  return s;
}

Result<GeneratorState> read_generator(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto person, settings::current_user_conn(c));
  BOOST_OUTCOME_TRY(auto st, c.cached("SELECT revision, prompt, model_id, aspect, count, reference_ids_json, "
                                      "updated_at, resolution FROM generator_state WHERE project_id = ?1 AND "
                                      "user_id = ?2"));
  BOOST_OUTCOME_TRY(st.bind_all(project_id, person));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (has) {
    const db::Row& row = st.row();
    GeneratorState g;
    BOOST_OUTCOME_TRY(g.revision, row.get<std::int64_t>(0));
    BOOST_OUTCOME_TRY(g.settings.prompt, row.get<std::string>(1));
    BOOST_OUTCOME_TRY(g.settings.model_id, row.get<std::string>(2));
    BOOST_OUTCOME_TRY(g.settings.aspect, row.get<std::string>(3));
    BOOST_OUTCOME_TRY(g.settings.count, row.get<std::uint32_t>(4));
    BOOST_OUTCOME_TRY(auto refs, row.get<std::string>(5));
    // References that no longer read are dropped; the next write stores valid ones.
    if (auto parsed = gm::read_refs(refs)) g.settings.references = std::move(parsed).value();
    BOOST_OUTCOME_TRY(g.updated_at, row.get<std::string>(6));
    BOOST_OUTCOME_TRY(g.settings.resolution, row.get<std::optional<std::string>>(7));
    return g;
  }
  st.reset();
  BOOST_OUTCOME_TRY(auto created,
                    c.query_optional<std::string>("SELECT created_at FROM projects WHERE id = ?1", project_id));
  if (!created) return Error::not_found(fmt::format("generator for {}", project_id));
  return GeneratorState{0, new_composer(), std::move(*created)};
}

Result<void> write_generator_tx(const db::Connection& c, std::string_view project_id, const GenSettings& s) {
  BOOST_OUTCOME_TRY(auto person, settings::current_user_conn(c));
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO generator_state (project_id, revision, prompt, model_id, aspect, count, reference_ids_json, "
      "updated_at, resolution, user_id) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(project_id, user_id) DO UPDATE SET revision = revision + 1, prompt = excluded.prompt, "
      "model_id = excluded.model_id, aspect = excluded.aspect, count = excluded.count, "
      "reference_ids_json = excluded.reference_ids_json, updated_at = excluded.updated_at, "
      "resolution = excluded.resolution",
      project_id, s.prompt, s.model_id, s.aspect, static_cast<std::int64_t>(s.count), gm::write(s.references),
      db::now(), s.resolution, person));
  return success();
}

Result<GeneratorState> get_generator(const db::Conn& c, std::string_view project_id) {
  return read_generator(*c.conn(), project_id);
}

namespace {

// Where a source's picture is looked up, by the source's kind.
constexpr const char* image_table = "(SELECT * FROM images_here WHERE hidden_at IS NULL)";
constexpr const char* upload_table = "uploads_here";
std::string_view table_of(gm::Source::Kind k) {
  switch (k) {
    case gm::Source::Kind::image:
      return image_table;
    case gm::Source::Kind::upload:
      return upload_table;
    case gm::Source::Kind::variant:
      break;
  }
  // An asset or variant shows its look.
  static const std::string folder_table =
      "(SELECT s.id AS id, s.project_id AS project_id, i.path AS path, i.thumb_path AS thumb_path, i.w AS w, "
      "i.h AS h, i.id AS image_id FROM live_scenes s JOIN images_here i ON i.id = " +
      rules::look("s") + " WHERE s.kind IN ('asset','variant'))";
  return folder_table;
}

Result<RefView> resolve_one(const db::Connection& c, std::string_view project_id, const Ref& ref) {
  RefView v{ref.id,       ref.source, ref.kind,     std::nullopt, std::nullopt,
            std::nullopt, true,       std::nullopt, std::nullopt, std::nullopt};
  const auto source = gm::Source::parse(ref.source);
  if (!source) return v;
  BOOST_OUTCOME_TRY(auto st, c.prepare(fmt::format("SELECT path, thumb_path, w, h FROM {} WHERE id = ?1 AND "
                                                   "project_id = ?2",
                                                   table_of(source->kind))));
  BOOST_OUTCOME_TRY(st.bind_all(source->id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (has) {
    BOOST_OUTCOME_TRY(auto path, st.row().get<std::optional<std::string>>(0));
    BOOST_OUTCOME_TRY(v.thumb_path, st.row().get<std::optional<std::string>>(1));
    BOOST_OUTCOME_TRY(v.w, st.row().get<std::optional<std::int64_t>>(2));
    BOOST_OUTCOME_TRY(v.h, st.row().get<std::optional<std::int64_t>>(3));
    BOOST_OUTCOME_TRY(v.missing, blobs::file_gone(c, project_id, path.value_or("")));
  }
  switch (source->kind) {
    case gm::Source::Kind::image:
      v.image_id = source->id;
      break;
    case gm::Source::Kind::upload:
      break;
    case gm::Source::Kind::variant: {
      BOOST_OUTCOME_TRY(auto label, assets::variant_label_conn(c, project_id, source->id));
      if (label) {
        v.label = std::move(label->label);
        v.asset_kind = std::move(label->kind);
        v.image_id = std::move(label->image_id);
      }
      break;
    }
  }
  return v;
}

}  // namespace

Result<std::vector<RefView>> resolve_refs(const db::Conn& c, std::string_view project_id, std::span<const Ref> refs) {
  auto w = c.conn();
  std::vector<RefView> out;
  out.reserve(refs.size());
  for (const Ref& ref : refs) {
    BOOST_OUTCOME_TRY(auto v, resolve_one(*w, project_id, ref));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quorvella_core::repo::generator
