/*
 * Resolves asset and variant folders to the labels that prompts and references use, and to the
 * image each folder shows. variant_label_conn does the lookup by climbing from the folder to its
 * kind folder; label_refs fills in a generation's references from it, and variant_image fetches
 * the image. run_refs instead shows a past run with the images recorded for it, and rewrite_draft
 * carries a changed label into the project's draft prompt.
 */
#include "core/repo/assets.hpp"

#include <tuple>

#include <fmt/format.h>

#include "core/blobs/gone.hpp"
#include "core/db/tx.hpp"
#include "core/repo/asset_rows.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::repo::assets {

namespace gm = quorvella_gen::models;

// ---- labels and tokens ----

Result<std::optional<VariantLabel>> variant_label_conn(const db::Connection& c, std::string_view project_id,
                                                       std::string_view folder_id) {
  // A folder that isn't live, is in another project or is of another kind gives an empty result,
  // not an error. A label that is found can still lack an image, which callers check for
  // themselves.
  BOOST_OUTCOME_TRY(auto found,
                    read::one(c,
                              fmt::format("SELECT s.kind, s.code, s.parent_id, {} FROM live_scenes s WHERE s.id = ?1 "
                                          "AND s.project_id = ?2 AND s.kind IN ('asset', 'variant')",
                                          rules::look("s")),
                              read::columns<std::string, std::string, std::optional<std::string>,
                                            std::optional<std::string>>,
                              folder_id, project_id));
  if (!found) return std::optional<VariantLabel>{};
  auto [kind, code, parent, image_id] = std::move(*found);
  VariantLabel out;
  out.image_id = std::move(image_id);
  // For an asset the parent is already the kind folder; for a variant it is the asset, so the
  // branch below replaces it with the asset's own parent before the last query.
  std::string kind_folder_id = parent.value_or("");
  if (kind == "variant") {
    BOOST_OUTCOME_TRY(auto asset, read::one(c, "SELECT code, parent_id FROM live_scenes WHERE id = ?1",
                                            read::columns<std::string, std::string>, kind_folder_id));
    if (!asset) return Error(db::no_row_error());
    std::tie(out.asset, kind_folder_id) = std::move(*asset);
    out.label = asset_label(out.asset, code);
  } else {
    out.asset = code;
    out.label = std::move(code);
  }
  BOOST_OUTCOME_TRY(auto folder, read::one(c, "SELECT kind, code FROM live_scenes WHERE id = ?1",
                                           read::columns<std::string, std::string>, kind_folder_id));
  if (!folder) return Error(db::no_row_error());
  std::tie(out.kind, out.kind_name) = std::move(*folder);
  return std::optional<VariantLabel>(std::move(out));
}

Result<bool> rewrite_draft(const db::Connection& c, std::string_view project_id, std::string_view old_label,
                           std::string_view new_label) {
  if (old_label == new_label) return false;
  BOOST_OUTCOME_TRY(auto draft, generator::read_generator(c, project_id));
  BOOST_OUTCOME_TRY(auto labels, live_labels(c, project_id));
  std::string prompt = gm::replace_token(draft.settings.prompt, old_label, new_label, labels);
  // An unchanged prompt skips the write, so true means the draft was really rewritten.
  if (prompt == draft.settings.prompt) return false;
  draft.settings.prompt = std::move(prompt);
  BOOST_OUTCOME_TRY(generator::write_generator_tx(c, project_id, draft.settings, generator::Strip::keep));
  return true;
}

Result<void> label_refs(const db::Conn& c, std::string_view project_id, gm::GenSettings& settings) {
  auto w = c.conn();
  std::size_t k = 0;
  // Works in place: when a later reference is refused, the earlier ones already carry their new
  // role and label.
  for (gm::Ref& ref : settings.references) {
    // Counted before the skip, so the message gives the position in the whole list: a gone asset
    // after one reference of another kind is "Reference 2".
    ++k;
    auto source = gm::Source::parse(ref.source);
    if (!source || source->kind != gm::Source::Kind::variant) continue;
    BOOST_OUTCOME_TRY(auto label, variant_label_conn(*w, project_id, source->id));
    if (!label) return Error::rejected(fmt::format("Reference {} is no longer an asset", k));
    if (!label->image_id)
      return Error::rejected(fmt::format("@{} has no locked image yet. Lock one in its tab.", label->label));
    ref.role = scenes::kind_role(label->kind, label->kind_name);
    ref.label = std::move(label->label);
  }
  return success();
}

Result<models::Image> variant_image(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  std::optional<VariantLabel> label;
  {
    // The handle lives only in this block and is released before get_image_in_project is given
    // `c`.
    auto w = c.conn();
    BOOST_OUTCOME_TRY(label, variant_label_conn(*w, project_id, folder_id));
  }
  if (!label) return Error::not_found(fmt::format("Asset {}", folder_id));
  if (!label->image_id) return Error::rejected(fmt::format("@{} has no locked image yet", label->label));
  return images::get_image_in_project(c, project_id, *label->image_id);
}

Result<std::vector<generator::RefView>> run_refs(const db::Conn& c, std::string_view project_id,
                                                 std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto run, runs::get_run(c, run_id));
  if (run.project_id != project_id) return Error::not_found(fmt::format("run {}", run_id));
  const auto& refs = run.settings.references;
  BOOST_OUTCOME_TRY(auto views, generator::resolve_refs(c, project_id, refs));
  // The index ties three things together: the reference, its resolved view and the image recorded
  // for the run at that position.
  for (std::size_t i = 0; i < refs.size() && i < views.size(); ++i) {
    auto source = gm::Source::parse(refs[i].source);
    if (!source || source->kind != gm::Source::Kind::variant) continue;
    BOOST_OUTCOME_TRY(auto recorded, images::recorded_reference_image(c, run_id, static_cast<std::int64_t>(i)));
    // Without a recorded image the view stays as resolve_refs made it.
    if (!recorded) continue;
    generator::RefView& v = views[i];
    {
      auto w = c.conn();
      // The row reader fills the thumbnail and size straight into the view and returns only the
      // path.
      BOOST_OUTCOME_TRY(auto path, read::one(*w,
                                             "SELECT path, thumb_path, w, h FROM images_here WHERE id = ?1 AND "
                                             "project_id = ?2 AND hidden_at IS NULL",
                                             [&](const db::Row& r) -> Result<std::string> {
                                               BOOST_OUTCOME_TRY(v.thumb_path, r.get<std::optional<std::string>>(1));
                                               BOOST_OUTCOME_TRY(v.w, r.get<std::optional<std::int64_t>>(2));
                                               BOOST_OUTCOME_TRY(v.h, r.get<std::optional<std::int64_t>>(3));
                                               return r.get<std::string>(0);
                                             },
                                             *recorded, project_id));
      if (path) {
        v.missing = blobs::file_gone(*w, project_id, *path);
      } else {
        // No row means the reader never ran, so the view still holds the details from
        // resolve_refs, which may belong to a different image and are cleared.
        v.missing = true;
        v.thumb_path.reset();
        v.w.reset();
        v.h.reset();
      }
    }
    // Set even when the image is missing, and moved only now because the query above still needed
    // the id.
    v.image_id = std::move(*recorded);
    // The label stored with the run wins over the present one, so a later rename doesn't change
    // how the run reads.
    if (refs[i].label) v.label = refs[i].label;
  }
  return views;
}

}  // namespace quorvella_core::repo::assets
