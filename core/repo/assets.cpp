/*
 * Builds the asset list shown for a film, creates and renames assets, and supplies the naming,
 * lookup and insert helpers that the other asset operations rely on. Assets and variants are both
 * rows of scenes, told apart by kind and tied together by parent_id. Names pass through one
 * cleaning step before they are compared or stored. A rename changes the row and the labels in the
 * person's draft within one atomic call, so the two stay in step.
 */
#include "core/repo/assets.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/blobs/gone.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/asset_rows.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"
#include "core/tombstone/mark.hpp"

namespace quorvella_core::repo::assets {

namespace json = quorvella_base::json;

// Reflection sees only the members named here, so a new field has to be added to the list to be
// converted with the others.
BOOST_DESCRIBE_STRUCT(VariantView, (),
                      (id, name, label, image_id, thumb_path, path, run_id, liked, w, h, missing, image_count))
BOOST_DESCRIBE_STRUCT(AssetView, (),
                      (id, project_id, folder_id, kind, name, variants, has_variants, image_count, created_at))

json::value to_json(const VariantView& v) { return json::to_value(v); }
json::value to_json(const AssetView& a) { return json::to_value(a); }

namespace {
using rules::live_master;
using rules::visible_count;
}  // namespace

// ---- the list and new assets ----

Result<std::vector<AssetView>> list_assets(const db::Conn& c, std::string_view project_id) {
  auto w = c.conn();
  const db::Connection& k = *w;
  // The master's id waits beside the view until variant_view turns it into picture details.
  struct Row {
    AssetView view;
    std::optional<std::string> master;
  };
  // The inner join on the parent supplies the asset's kind, and also leaves out an asset whose
  // parent folder isn't live. The callback reads columns by index, so the SELECT order and the
  // indexes must change together.
  BOOST_OUTCOME_TRY(auto rows,
                    read::all(
                        k,
                        fmt::format("SELECT a.id, a.parent_id, k.kind, a.code, {}, a.created_at, {} FROM live_scenes a "
                                    "JOIN live_scenes k ON k.id = a.parent_id WHERE a.project_id = ?1 AND a.kind = "
                                    "'asset' ORDER BY k.position, k.created_at, a.created_at, a.rowid",
                                    live_master("a"), visible_count("a")),
                        [&](const db::Row& r) -> Result<Row> {
                          Row row;
                          row.view.project_id = std::string(project_id);
                          BOOST_OUTCOME_TRY(row.view.id, r.get<std::string>(0));
                          BOOST_OUTCOME_TRY(row.view.folder_id, r.get<std::string>(1));
                          BOOST_OUTCOME_TRY(row.view.kind, r.get<std::string>(2));
                          BOOST_OUTCOME_TRY(row.view.name, r.get<std::string>(3));
                          BOOST_OUTCOME_TRY(row.master, r.get<std::optional<std::string>>(4));
                          BOOST_OUTCOME_TRY(row.view.created_at, r.get<std::string>(5));
                          BOOST_OUTCOME_TRY(row.view.image_count, r.get<std::int64_t>(6));
                          return row;
                        },
                        project_id));
  struct V {
    std::string id, code;
    std::optional<std::string> master;
    std::int64_t count;
  };
  // Uses the same order as live_variants, so the list agrees with the order that reordering and
  // deleting work from.
  const std::string variants = fmt::format(
      "SELECT v.id, v.code, {}, {} FROM live_scenes v WHERE v.parent_id = ?1 AND v.kind = 'variant' ORDER BY "
      "v.position, v.created_at, v.rowid",
      live_master("v"), visible_count("v"));
  auto variant_row = [](const db::Row& r) -> Result<V> {
    V v;
    BOOST_OUTCOME_TRY(v.id, r.get<std::string>(0));
    BOOST_OUTCOME_TRY(v.code, r.get<std::string>(1));
    BOOST_OUTCOME_TRY(v.master, r.get<std::optional<std::string>>(2));
    BOOST_OUTCOME_TRY(v.count, r.get<std::int64_t>(3));
    return v;
  };
  std::vector<AssetView> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    AssetView& a = row.view;
    BOOST_OUTCOME_TRY(auto found, read::all(k, variants, variant_row, a.id));
    a.has_variants = !found.empty();
    // An asset without variants still gets one entry, carrying the asset's own id, an empty name
    // and the asset's name as label. Readers can therefore always take a look from `variants`;
    // has_variants tells the two cases apart.
    if (found.empty()) {
      BOOST_OUTCOME_TRY(auto own, variant_view(k, a.id, "", a.name, row.master, a.image_count));
      a.variants.push_back(std::move(own));
    }
    for (V& v : found) {
      // Built first, because the call below moves v.code away.
      std::string label = asset_label(a.name, v.code);
      BOOST_OUTCOME_TRY(auto view, variant_view(k, std::move(v.id), std::move(v.code), std::move(label),
                                                std::move(v.master), v.count));
      a.variants.push_back(std::move(view));
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> create_asset(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                 std::string_view name_in) {
  BOOST_OUTCOME_TRY(auto name, clean_asset_name(name_in, "asset"));
  auto w = c.conn();
  const db::Connection& k = *w;
  // Called for its check alone; the kind it returns isn't needed here.
  BOOST_OUTCOME_TRY(kind_folder(k, project_id, folder_id));
  // The name must be free in the whole film, not just in this folder, because labels carry no
  // folder name.
  BOOST_OUTCOME_TRY(auto existing, asset_by_name(k, project_id, name));
  if (existing) {
    BOOST_OUTCOME_TRY(auto folder,
                      k.query_value<std::string>("SELECT code FROM scenes /*all*/ WHERE id = ?1", existing->parent_id));
    return Error::rejected(fmt::format("{} already exists in {}", existing->code, folder));
  }
  // New assets all get position 0; the list sorts them by creation within their folder.
  return insert_folder(k, project_id, "asset", name, folder_id, std::nullopt, 0);
}

// Returns the squeezed form, which is what callers must store and compare. `what` is "asset" or
// "variant" and only shapes the messages.
Result<std::string> clean_asset_name(std::string_view name, std::string_view what) {
  std::string out = text::squeeze(name);
  if (out.empty()) return Error::rejected(fmt::format("Give the {} a name", what));
  // Checked after squeezing, so surplus spaces don't count: 40 passes, 41 is refused.
  if (text::length(out) > 40)
    return Error::rejected(fmt::format("{} names are at most 40 characters", what == "asset" ? "Asset" : "Variant"));
  // Both characters have a meaning in drafts: @ starts a mention and · joins asset and variant. A
  // name containing either would make labels ambiguous.
  if (out.find('@') != std::string::npos || out.find("·") != std::string::npos)
    return Error::rejected("Names can't contain @ or ·");
  return out;
}

// Accepts any live folder of the film that is not a scene, asset or variant, and returns its kind.
// This keeps assets from being nested in one another.
Result<std::string> kind_folder(const db::Connection& c, std::string_view project_id, std::string_view folder_id) {
  BOOST_OUTCOME_TRY(auto kind,
                    c.query_optional<std::string>("SELECT kind FROM live_scenes WHERE id = ?1 AND project_id = ?2",
                                                  folder_id, project_id));
  if (!kind || *kind == "scene" || *kind == "asset" || *kind == "variant")
    return Error::rejected("Choose what kind of asset it is");
  return std::move(*kind);
}

Result<std::optional<Named>> asset_by_name(const db::Connection& c, std::string_view project_id,
                                           std::string_view name) {
  // NOCASE folds ASCII letters only: "mara" finds "Mara", but "é" doesn't find "É".
  return read::one(
      c, "SELECT id, parent_id, code FROM live_scenes WHERE project_id = ?1 AND kind = 'asset' AND code = ?2 COLLATE "
         "NOCASE LIMIT 1",
      [](const db::Row& row) -> Result<Named> {
        Named n;
        BOOST_OUTCOME_TRY(n.id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto parent, row.get<std::optional<std::string>>(1));
        // A NULL parent becomes an empty string, so callers can compare it with a folder id
        // directly.
        n.parent_id = parent.value_or("");
        BOOST_OUTCOME_TRY(n.code, row.get<std::string>(2));
        return n;
      },
      project_id, name);
}

// Checks nothing itself: name, parent and duplicates have to be settled by the caller. Both
// timestamps share one bound value, and the new id is returned.
Result<std::string> insert_folder(const db::Connection& c, std::string_view project_id, std::string_view kind,
                                  std::string_view code, std::string_view parent_id,
                                  const std::optional<std::string>& locked_image_id, std::int64_t position) {
  std::string id = new_id("scn");
  BOOST_OUTCOME_TRY(
      c.execute("INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, "
                "position, parent_id, locked_image_id) VALUES (?1, ?2, ?3, '', ?4, ?4, ?5, ?6, ?7, ?8)",
                id, project_id, code, db::now(), kind, position, parent_id, locked_image_id));
  return id;
}

// "Mara" with "Old" gives "Mara·Old"; an empty variant gives plain "Mara". Drafts use this form
// without spaces, while messages put spaces around the dot.
std::string asset_label(std::string_view asset, std::string_view variant) {
  if (variant.empty()) return std::string(asset);
  return fmt::format("{}·{}", asset, variant);
}

Result<VariantView> variant_view(const db::Connection& c, std::string id, std::string name, std::string label,
                                 std::optional<std::string> image_id, std::int64_t image_count) {
  VariantView v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.label = std::move(label);
  v.image_count = image_count;
  // Without a master the picture fields keep their defaults and no query runs.
  if (image_id) {
    // The film is read with the picture, so its file check runs after the statement.
    BOOST_OUTCOME_TRY(auto film, read::one(
                                     c, "SELECT thumb_path, path, run_id, liked, w, h, project_id FROM images_here "
                                        "WHERE id = ?1",
                                     [&](const db::Row& r) -> Result<std::string> {
                                       // The callback fills `v` directly and returns only the
                                       // film's id, so an empty result means the picture's row
                                       // wasn't found.
                                       BOOST_OUTCOME_TRY(v.thumb_path, r.get<std::optional<std::string>>(0));
                                       BOOST_OUTCOME_TRY(v.path, r.get<std::optional<std::string>>(1));
                                       BOOST_OUTCOME_TRY(v.run_id, r.get<std::optional<std::string>>(2));
                                       BOOST_OUTCOME_TRY(v.liked, r.get<bool>(3));
                                       BOOST_OUTCOME_TRY(v.w, r.get<std::optional<std::int64_t>>(4));
                                       BOOST_OUTCOME_TRY(v.h, r.get<std::optional<std::int64_t>>(5));
                                       return r.get<std::string>(6);
                                     },
                                     *image_id));
    if (film) {
      v.missing = blobs::file_gone(c, *film, v.path.value_or(""));
    } else {
      // The folder still names a picture that can't be read, so it is reported missing while
      // image_id stays set.
      v.missing = true;
    }
  }
  // Moved last, because the query above still binds it.
  v.image_id = std::move(image_id);
  return v;
}

// ---- renaming and reordering ----

namespace {

// Whether another live folder of `kind` holds `name` in any ASCII case: among the film's assets,
// or among the variants of `parent`.
Result<bool> name_taken(const db::Connection& k, std::string_view project_id, std::string_view kind,
                        std::optional<std::string_view> parent, std::string_view name, std::string_view id) {
  // A NULL parent switches the parent condition off. The folder's own id is excluded, so changing
  // only the case, "mara" to "Mara", is allowed.
  BOOST_OUTCOME_TRY(auto other, k.query_optional<int>("SELECT 1 FROM live_scenes WHERE project_id = ?1 AND kind = ?2 "
                                                      "AND (?3 IS NULL OR parent_id = ?3) AND code = ?4 COLLATE "
                                                      "NOCASE AND id <> ?5",
                                                      project_id, kind, parent, name, id));
  return other.has_value();
}

// Names the folder `fresh` and rewrites the person's draft from each old label to its new one;
// true when the draft changed.
Result<bool> set_name(const db::Connection& k, std::string_view project_id, std::string_view id, std::string_view fresh,
                      const std::vector<std::pair<std::string, std::string>>& labels) {
  BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET code = ?2, updated_at = ?3 WHERE id = ?1", id, fresh, db::now()));
  bool changed = false;
  for (const auto& [old, now] : labels) {
    // Runs for each pair even after one has changed the draft; folding the call into the || would
    // skip the remaining labels.
    BOOST_OUTCOME_TRY(bool again, rewrite_draft(k, project_id, old, now));
    changed = changed || again;
  }
  return changed;
}

}  // namespace

Result<bool> rename_asset(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                          std::string_view name) {
  BOOST_OUTCOME_TRY(auto fresh, clean_asset_name(name, "asset"));
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto asset, live_asset(k, project_id, asset_id));
    BOOST_OUTCOME_TRY(bool taken, name_taken(k, project_id, "asset", std::nullopt, fresh, asset_id));
    if (taken) return Error::rejected(fmt::format("{} already exists", fresh));
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, asset_id));
    // The asset's name is part of each variant's label, so those change too. Renaming Mara to Nora
    // with a variant Old gives the pairs "Mara" to "Nora" and "Mara·Old" to "Nora·Old".
    std::vector<std::pair<std::string, std::string>> labels{{asset.code, fresh}};
    for (const Child& v : variants) labels.emplace_back(asset_label(asset.code, v.code), asset_label(fresh, v.code));
    return set_name(k, project_id, asset_id, fresh, labels);
  });
}

Result<bool> rename_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id,
                            std::string_view name) {
  BOOST_OUTCOME_TRY(auto fresh, clean_asset_name(name, "variant"));
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto label, variant_label_conn(k, project_id, variant_id));
    if (!label) return Error::rejected(variant_gone);
    // A label can also belong to an asset without variants, whose list entry carries the asset's
    // own id. The kind condition catches that case and gives it its own message.
    BOOST_OUTCOME_TRY(auto parent,
                      k.query_optional<std::string>(
                          "SELECT parent_id FROM live_scenes WHERE id = ?1 AND kind = 'variant'", variant_id));
    if (!parent) return Error::rejected(fmt::format("{} has no variants to rename", label->asset));
    // Limited to the same parent, so two assets can each have a variant called "Old".
    BOOST_OUTCOME_TRY(bool taken, name_taken(k, project_id, "variant", *parent, fresh, variant_id));
    if (taken) return Error::rejected(fmt::format("{} · {} already exists", label->asset, fresh));
    return set_name(k, project_id, variant_id, fresh, {{label->label, asset_label(label->asset, fresh)}});
  });
}

}  // namespace quorvella_core::repo::assets
