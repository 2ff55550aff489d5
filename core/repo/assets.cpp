#include "core/repo/assets.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/blobs/gone.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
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
namespace gm = quorvella_gen::models;

BOOST_DESCRIBE_STRUCT(VariantView, (),
                      (id, name, label, image_id, thumb_path, path, run_id, liked, w, h, missing, image_count))
BOOST_DESCRIBE_STRUCT(AssetView, (),
                      (id, project_id, folder_id, kind, name, variants, has_variants, image_count, created_at))

json::value to_json(const VariantView& v) { return json::to_value(v); }
json::value to_json(const AssetView& a) { return json::to_value(a); }

namespace {

using rules::live_master;
using rules::visible_count;

constexpr const char* asset_gone = "That asset is gone";
constexpr const char* variant_gone = "That variant is gone";

// Name and master of a live asset of the film.
struct AssetRow {
  std::string code;
  std::optional<std::string> locked_image_id;
};

Result<std::optional<AssetRow>> live_asset(const db::Connection& k, std::string_view project_id,
                                           std::string_view asset_id) {
  BOOST_OUTCOME_TRY(auto st, k.cached("SELECT code, locked_image_id FROM live_scenes WHERE id = ?1 AND project_id = ?2 "
                                      "AND kind = 'asset'"));
  BOOST_OUTCOME_TRY(st.bind_all(asset_id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<AssetRow>{};
  AssetRow a;
  BOOST_OUTCOME_TRY(a.code, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(a.locked_image_id, st.row().get<std::optional<std::string>>(1));
  return std::optional<AssetRow>(std::move(a));
}

struct Child {
  std::string id;
  std::string code;
};

// The asset's live variants by position, creation and row.
Result<std::vector<Child>> live_variants(const db::Connection& k, std::string_view asset_id) {
  std::vector<Child> out;
  BOOST_OUTCOME_TRY(k.for_each(
      "SELECT id, code FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant' ORDER BY position, created_at, rowid",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto code, row.get<std::string>(1));
        out.push_back({std::move(id), std::move(code)});
        return success();
      },
      asset_id));
  return out;
}

// Every label of the film's live assets and variants, so a rewrite leaves longer names alone.
Result<std::vector<std::string>> live_labels(const db::Connection& k, std::string_view project_id) {
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(k.for_each(
      "SELECT a.code, v.code FROM live_scenes a LEFT JOIN live_scenes v ON v.parent_id = a.id AND v.kind = 'variant' "
      "WHERE a.project_id = ?1 AND a.kind = 'asset'",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto asset, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto variant, row.get<std::optional<std::string>>(1));
        if (variant) out.push_back(asset_label(asset, *variant));
        if (std::find(out.begin(), out.end(), asset) == out.end()) out.push_back(std::move(asset));
        return success();
      },
      project_id));
  return out;
}

// The person's open folder of the film moves with the pictures it showed.
Result<void> move_active(const db::Connection& k, std::string_view project_id, std::string_view from,
                         std::string_view to) {
  BOOST_OUTCOME_TRY(auto person, settings::current_user_conn(k));
  BOOST_OUTCOME_TRY(k.execute("UPDATE user_settings SET value = ?4 WHERE user_id = ?1 AND key = ?2 AND value = ?3",
                              person, fmt::format("active_scene:{}", project_id), from, to));
  return success();
}

// The picture's own checks before it can be anyone's master.
Result<void> check_frame(const db::Connection& k, std::string_view project_id, std::string_view image_id) {
  BOOST_OUTCOME_TRY(auto hidden,
                    k.query_optional<std::optional<std::string>>(
                        "SELECT hidden_at FROM images WHERE id = ?1 AND project_id = ?2", image_id, project_id));
  if (!hidden) return Error::rejected("That frame isn't in this project");
  if (*hidden) return Error::rejected("That frame was deleted");
  return success();
}

std::string spaced(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    if (label.substr(i).starts_with("·")) {
      out += " · ";
      i += std::string_view("·").size();
    } else {
      out += label[i++];
    }
  }
  return out;
}

}  // namespace

// ---- the list and new assets ----

Result<std::vector<AssetView>> list_assets(const db::Conn& c, std::string_view project_id) {
  auto w = c.conn();
  const db::Connection& k = *w;
  struct Row {
    AssetView view;
    std::optional<std::string> master;
  };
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
    if (found.empty()) {
      BOOST_OUTCOME_TRY(auto own, variant_view(k, a.id, "", a.name, row.master, a.image_count));
      a.variants.push_back(std::move(own));
    }
    for (V& v : found) {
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
  BOOST_OUTCOME_TRY(kind_folder(k, project_id, folder_id));
  BOOST_OUTCOME_TRY(auto existing, asset_by_name(k, project_id, name));
  if (existing) {
    BOOST_OUTCOME_TRY(auto folder,
                      k.query_value<std::string>("SELECT code FROM scenes /*all*/ WHERE id = ?1", existing->parent_id));
    return Error::rejected(fmt::format("{} already exists in {}", existing->code, folder));
  }
  return insert_folder(k, project_id, "asset", name, folder_id, std::nullopt, 0);
}

Result<std::string> clean_asset_name(std::string_view name, std::string_view what) {
  std::string out = text::squeeze(name);
  if (out.empty()) return Error::rejected(fmt::format("Give the {} a name", what));
  if (text::length(out) > 40)
    return Error::rejected(fmt::format("{} names are at most 40 characters", what == "asset" ? "Asset" : "Variant"));
  if (out.find('@') != std::string::npos || out.find("·") != std::string::npos)
    return Error::rejected("Names can't contain @ or ·");
  return out;
}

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
  BOOST_OUTCOME_TRY(auto st, c.cached("SELECT id, parent_id, code FROM live_scenes WHERE project_id = ?1 AND kind = "
                                      "'asset' AND code = ?2 COLLATE NOCASE LIMIT 1"));
  BOOST_OUTCOME_TRY(st.bind_all(project_id, name));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<Named>{};
  Named n;
  BOOST_OUTCOME_TRY(n.id, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(auto parent, st.row().get<std::optional<std::string>>(1));
  n.parent_id = parent.value_or("");
  BOOST_OUTCOME_TRY(n.code, st.row().get<std::string>(2));
  return std::optional<Named>(std::move(n));
}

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
  if (image_id) {
    BOOST_OUTCOME_TRY(auto st, c.cached("SELECT thumb_path, path, run_id, liked, w, h, project_id FROM images_here "
                                        "WHERE id = ?1"));
    BOOST_OUTCOME_TRY(st.bind_all(*image_id));
    BOOST_OUTCOME_TRY(bool has, st.step());
    if (has) {
      const db::Row& r = st.row();
      BOOST_OUTCOME_TRY(v.thumb_path, r.get<std::optional<std::string>>(0));
      BOOST_OUTCOME_TRY(v.path, r.get<std::optional<std::string>>(1));
      BOOST_OUTCOME_TRY(v.run_id, r.get<std::optional<std::string>>(2));
      BOOST_OUTCOME_TRY(v.liked, r.get<bool>(3));
      BOOST_OUTCOME_TRY(v.w, r.get<std::optional<std::int64_t>>(4));
      BOOST_OUTCOME_TRY(v.h, r.get<std::optional<std::int64_t>>(5));
      BOOST_OUTCOME_TRY(auto film, r.get<std::string>(6));
      BOOST_OUTCOME_TRY(v.missing, blobs::file_gone(c, film, v.path.value_or("")));
    } else {
      v.missing = true;
    }
  }
  v.image_id = std::move(image_id);
  return v;
}

// ---- renaming and reordering ----

Result<bool> rename_asset(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                          std::string_view name) {
  BOOST_OUTCOME_TRY(auto fresh, clean_asset_name(name, "asset"));
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto asset, live_asset(k, project_id, asset_id));
    if (!asset) return Error::rejected(asset_gone);
    const std::string old = std::move(asset->code);
    BOOST_OUTCOME_TRY(auto other, k.query_optional<int>("SELECT 1 FROM live_scenes WHERE project_id = ?1 AND kind = "
                                                        "'asset' AND code = ?2 COLLATE NOCASE AND id <> ?3",
                                                        project_id, fresh, asset_id));
    if (other) return Error::rejected(fmt::format("{} already exists", fresh));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE scenes SET code = ?2, updated_at = ?3 WHERE id = ?1", asset_id, fresh, db::now()));
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, asset_id));
    BOOST_OUTCOME_TRY(bool changed, rewrite_draft(k, project_id, old, fresh));
    for (const Child& v : variants) {
      BOOST_OUTCOME_TRY(bool again, rewrite_draft(k, project_id, asset_label(old, v.code), asset_label(fresh, v.code)));
      changed = changed || again;
    }
    return changed;
  });
}

Result<bool> rename_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id,
                            std::string_view name) {
  BOOST_OUTCOME_TRY(auto fresh, clean_asset_name(name, "variant"));
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto label, variant_label_conn(k, project_id, variant_id));
    if (!label) return Error::rejected(variant_gone);
    BOOST_OUTCOME_TRY(auto parent,
                      k.query_optional<std::string>(
                          "SELECT parent_id FROM live_scenes WHERE id = ?1 AND kind = 'variant'", variant_id));
    if (!parent) return Error::rejected(fmt::format("{} has no variants to rename", label->asset));
    BOOST_OUTCOME_TRY(auto sibling, k.query_optional<int>("SELECT 1 FROM live_scenes WHERE parent_id = ?1 AND kind = "
                                                          "'variant' AND code = ?2 COLLATE NOCASE AND id <> ?3",
                                                          *parent, fresh, variant_id));
    if (sibling) return Error::rejected(fmt::format("{} · {} already exists", label->asset, fresh));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE scenes SET code = ?2, updated_at = ?3 WHERE id = ?1", variant_id, fresh, db::now()));
    return rewrite_draft(k, project_id, label->label, asset_label(label->asset, fresh));
  });
}

Result<void> reorder_variants(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                              std::span<const std::string> order) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto asset, live_asset(k, project_id, asset_id));
    if (!asset) return Error::rejected(asset_gone);
    BOOST_OUTCOME_TRY(auto current, live_variants(k, asset_id));
    auto is_current = [&](const std::string& id) {
      return std::any_of(current.begin(), current.end(), [&](const Child& v) { return v.id == id; });
    };
    std::vector<std::string> next;
    for (const std::string& id : order) {
      if (!is_current(id)) return Error::rejected(fmt::format("That look isn't {}'s anymore", asset->code));
      if (std::find(next.begin(), next.end(), id) == next.end()) next.push_back(id);
    }
    for (const Child& v : current) {
      if (std::find(next.begin(), next.end(), v.id) == next.end()) next.push_back(v.id);
    }
    const std::string stamp = db::now();
    for (std::size_t i = 0; i < next.size(); ++i) {
      BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET position = ?2, updated_at = ?3 WHERE id = ?1", next[i],
                                  static_cast<std::int64_t>(i), stamp));
    }
    return success();
  });
}

// ---- variants ----

Result<NewVariant> create_variant(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                                  std::string_view name_in) {
  BOOST_OUTCOME_TRY(auto name, clean_asset_name(name_in, "variant"));
  return c.atomic([&](db::Tx& tx) -> Result<NewVariant> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto asset, live_asset(k, project_id, asset_id));
    if (!asset) return Error::rejected(asset_gone);
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, asset_id));
    for (const Child& v : variants) {
      if (text::nocase_equal(v.code, name))
        return Error::rejected(fmt::format("{} · {} already exists", asset->code, name));
    }
    if (!variants.empty()) {
      BOOST_OUTCOME_TRY(auto id, insert_folder(k, project_id, "variant", name, asset_id, std::nullopt,
                                               static_cast<std::int64_t>(variants.size())));
      return NewVariant{std::move(id), false};
    }
    // The asset's own look becomes "Default", which takes everything filed on the asset.
    if (text::nocase_equal(name, "default"))
      return Error::rejected(fmt::format("{}'s first look becomes Default; name this one something else", asset->code));
    BOOST_OUTCOME_TRY(auto default_id,
                      insert_folder(k, project_id, "variant", "Default", asset_id, asset->locked_image_id, 0));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE scenes SET locked_image_id = NULL, updated_at = ?2 WHERE id = ?1", asset_id, db::now()));
    BOOST_OUTCOME_TRY(k.execute("UPDATE images SET scene_id = ?3 WHERE scene_id = ?1 AND project_id = ?2", asset_id,
                                project_id, default_id));
    BOOST_OUTCOME_TRY(k.execute("UPDATE runs SET scene_id = ?3 WHERE scene_id = ?1 AND project_id = ?2", asset_id,
                                project_id, default_id));
    BOOST_OUTCOME_TRY(move_active(k, project_id, asset_id, default_id));
    BOOST_OUTCOME_TRY(bool rewritten, rewrite_draft(k, project_id, asset->code, asset_label(asset->code, "Default")));
    BOOST_OUTCOME_TRY(auto id, insert_folder(k, project_id, "variant", name, asset_id, std::nullopt, 1));
    return NewVariant{std::move(id), rewritten};
  });
}

Result<DeletedVariant> delete_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id) {
  return c.atomic([&](db::Tx& tx) -> Result<DeletedVariant> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto st, k.cached("SELECT code, parent_id, locked_image_id FROM live_scenes WHERE id = ?1 AND "
                                        "project_id = ?2 AND kind = 'variant'"));
    BOOST_OUTCOME_TRY(st.bind_all(variant_id, project_id));
    BOOST_OUTCOME_TRY(bool has, st.step());
    if (!has) return Error::rejected(variant_gone);
    BOOST_OUTCOME_TRY(auto code, st.row().get<std::string>(0));
    BOOST_OUTCOME_TRY(auto asset_id, st.row().get<std::string>(1));
    BOOST_OUTCOME_TRY(auto master, st.row().get<std::optional<std::string>>(2));
    st.reset();
    BOOST_OUTCOME_TRY(auto asset, k.query_value<std::string>("SELECT code FROM live_scenes WHERE id = ?1", asset_id));
    BOOST_OUTCOME_TRY(
        auto busy,
        k.query_value<std::int64_t>(
            fmt::format("SELECT COUNT(*) FROM runs WHERE scene_id = ?1 AND {}", rules::still_generating), variant_id));
    if (busy > 0) return Error::rejected(fmt::format("{} · {} is still generating", asset, code));
    BOOST_OUTCOME_TRY(auto next,
                      k.query_optional<std::string>(
                          "SELECT id FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant' AND id <> ?2 "
                          "ORDER BY position, created_at, rowid LIMIT 1",
                          asset_id, variant_id));
    DeletedVariant out{next.value_or(asset_id), {}};
    BOOST_OUTCOME_TRY(out.run_ids, runs::first_texts(k,
                                                     "SELECT DISTINCT run_id FROM images WHERE scene_id = ?1 UNION "
                                                     "SELECT id FROM runs WHERE scene_id = ?1",
                                                     variant_id));
    // Videos filed on the variant go to the heir with the pictures, or nobody would see them.
    for (const char* table : {"images", "runs", "videos"}) {
      BOOST_OUTCOME_TRY(
          k.execute(fmt::format("UPDATE {} SET scene_id = ?2 WHERE scene_id = ?1", table), variant_id, out.heir));
    }
    BOOST_OUTCOME_TRY(move_active(k, project_id, variant_id, out.heir));

    BOOST_OUTCOME_TRY(auto draft, generator::read_generator(k, project_id));
    const std::string old_source = fmt::format("var:{}", variant_id);
    const std::string new_source = fmt::format("var:{}", asset_id);
    const std::string label = asset_label(asset, code);
    auto& refs = draft.settings.references;
    const bool referenced =
        std::any_of(refs.begin(), refs.end(), [&](const gm::Ref& r) { return r.source == old_source; });
    if (referenced || draft.settings.prompt.find("@" + label) != std::string::npos) {
      const bool has_asset =
          std::any_of(refs.begin(), refs.end(), [&](const gm::Ref& r) { return r.source == new_source; });
      if (has_asset) {
        std::erase_if(refs, [&](const gm::Ref& r) { return r.source == old_source; });
      } else {
        for (gm::Ref& r : refs) {
          if (r.source == old_source) r.source = new_source;
        }
      }
      BOOST_OUTCOME_TRY(auto labels, live_labels(k, project_id));
      draft.settings.prompt = gm::replace_token(draft.settings.prompt, label, asset, labels);
      BOOST_OUTCOME_TRY(generator::write_generator_tx(k, project_id, draft.settings));
    }
    if (out.heir == asset_id) {
      BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET locked_image_id = ?2 WHERE id = ?1", asset_id, master));
    }
    BOOST_OUTCOME_TRY(tombstone::mark_folder(k, variant_id, db::now()));
    BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET updated_at = ?2 WHERE id = ?1", asset_id, db::now()));
    return out;
  });
}

// ---- master pictures ----

Result<void> lock_image(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                        std::string_view image_id) {
  auto w = c.conn();
  const db::Connection& k = *w;
  BOOST_OUTCOME_TRY(check_frame(k, project_id, image_id));
  BOOST_OUTCOME_TRY(auto st, k.cached("SELECT kind, code FROM live_scenes WHERE id = ?1 AND project_id = ?2"));
  BOOST_OUTCOME_TRY(st.bind_all(folder_id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return Error::rejected(asset_gone);
  BOOST_OUTCOME_TRY(auto kind, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(auto code, st.row().get<std::string>(1));
  st.reset();
  if (kind != "asset" && kind != "variant") return Error::rejected(asset_gone);
  if (kind == "asset") {
    BOOST_OUTCOME_TRY(auto n,
                      k.query_value<std::int64_t>(
                          "SELECT COUNT(*) FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant'", folder_id));
    if (n > 0) return Error::rejected(fmt::format("Lock it as one of {}'s variants", code));
  }
  BOOST_OUTCOME_TRY(auto holder,
                    k.query_optional<std::string>("SELECT code FROM live_scenes WHERE project_id = ?1 AND id <> ?2 AND "
                                                  "locked_image_id = ?3 LIMIT 1",
                                                  project_id, folder_id, image_id));
  if (holder) return Error::rejected(fmt::format("That picture is already {}'s", *holder));
  BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET locked_image_id = ?2, updated_at = ?3 WHERE id = ?1", folder_id,
                              image_id, db::now()));
  return success();
}

Result<void> unmark(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  BOOST_OUTCOME_TRY(auto changed, c.conn()->execute("UPDATE scenes SET locked_image_id = NULL, updated_at = ?3 WHERE "
                                                    "id = ?1 AND project_id = ?2 AND kind IN ('asset', 'variant')",
                                                    folder_id, project_id, db::now()));
  if (changed == 0) return Error::rejected(asset_gone);
  return success();
}

Result<Marked> mark_image(const db::Conn& c, std::string_view project_id, std::string_view image_id,
                          std::string_view folder_id, std::string_view name, std::optional<std::string_view> variant) {
  return c.atomic([&](db::Tx& tx) { return mark_image_in(tx, project_id, image_id, folder_id, name, variant); });
}

Result<Marked> mark_image_in(db::Tx& tx, std::string_view project_id, std::string_view image_id,
                             std::string_view folder_id, std::string_view name_in,
                             std::optional<std::string_view> variant_in) {
  const db::Connection& k = tx.connection();
  BOOST_OUTCOME_TRY(auto name, clean_asset_name(name_in, "asset"));
  std::optional<std::string_view> variant;
  if (variant_in && !text::trim(*variant_in).empty()) variant = text::trim(*variant_in);
  BOOST_OUTCOME_TRY(check_frame(k, project_id, image_id));
  BOOST_OUTCOME_TRY(kind_folder(k, project_id, folder_id));
  BOOST_OUTCOME_TRY(
      auto holder,
      k.query_optional<std::string>("SELECT id FROM live_scenes WHERE project_id = ?1 AND kind IN ('asset', 'variant') "
                                    "AND locked_image_id = ?2 LIMIT 1",
                                    project_id, image_id));
  if (holder) {
    auto label = variant_label_conn(k, project_id, *holder);
    const bool named = label && label.value();
    return Error::rejected(fmt::format("This frame is already {}", named ? spaced(label.value()->label) : ""));
  }
  BOOST_OUTCOME_TRY(auto existing, asset_by_name(k, project_id, name));
  std::string target;
  bool rewritten = false;
  if (!existing) {
    BOOST_OUTCOME_TRY(auto asset_id, create_asset(tx, project_id, folder_id, name));
    if (variant) {
      BOOST_OUTCOME_TRY(auto made, create_variant(tx, project_id, asset_id, *variant));
      target = std::move(made.id);
      rewritten = made.rewritten;
    } else {
      target = std::move(asset_id);
    }
  } else {
    const Named& e = *existing;
    if (e.parent_id != folder_id) {
      BOOST_OUTCOME_TRY(auto folder,
                        k.query_value<std::string>("SELECT code FROM scenes /*all*/ WHERE id = ?1", e.parent_id));
      return Error::rejected(fmt::format("{} is already in {}", e.code, folder));
    }
    BOOST_OUTCOME_TRY(auto look,
                      k.query_optional<std::optional<std::string>>(
                          fmt::format("SELECT {} FROM live_scenes s WHERE s.id = ?1", live_master("s")), e.id));
    const bool has_look = look && *look;
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, e.id));
    if (variant) {
      BOOST_OUTCOME_TRY(auto v, clean_asset_name(*variant, "variant"));
      auto found = std::find_if(variants.begin(), variants.end(),
                                [&](const Child& child) { return text::nocase_equal(child.code, v); });
      if (found == variants.end()) {
        BOOST_OUTCOME_TRY(auto made, create_variant(tx, project_id, e.id, v));
        target = std::move(made.id);
        rewritten = made.rewritten;
      } else {
        BOOST_OUTCOME_TRY(
            auto own, k.query_optional<std::optional<std::string>>(
                          fmt::format("SELECT {} FROM live_scenes s WHERE s.id = ?1", live_master("s")), found->id));
        if (own && *own) return Error::rejected(fmt::format("{} · {} already exists", e.code, found->code));
        target = found->id;
      }
    } else {
      if (!variants.empty() || has_look)
        return Error::rejected(fmt::format("{} already has an image. Name this one, like Old", e.code));
      target = e.id;
    }
  }
  BOOST_OUTCOME_TRY(lock_image(tx, project_id, target, image_id));
  BOOST_OUTCOME_TRY(auto kind, k.query_value<std::string>("SELECT kind FROM live_scenes WHERE id = ?1", target));
  std::string asset_id = target;
  if (kind == "variant") {
    BOOST_OUTCOME_TRY(asset_id, k.query_value<std::string>("SELECT parent_id FROM live_scenes WHERE id = ?1", target));
  }
  BOOST_OUTCOME_TRY(auto list, list_assets(tx, project_id));
  auto entry = std::find_if(list.begin(), list.end(), [&](const AssetView& a) { return a.id == asset_id; });
  if (entry == list.end()) return Error::not_found("That asset");
  return Marked{std::move(*entry), rewritten};
}

// ---- labels and tokens ----

Result<std::optional<VariantLabel>> variant_label_conn(const db::Connection& c, std::string_view project_id,
                                                       std::string_view folder_id) {
  BOOST_OUTCOME_TRY(
      auto st, c.cached(fmt::format("SELECT s.kind, s.code, s.parent_id, {} FROM live_scenes s WHERE s.id = ?1 AND "
                                    "s.project_id = ?2 AND s.kind IN ('asset', 'variant')",
                                    rules::look("s"))));
  BOOST_OUTCOME_TRY(st.bind_all(folder_id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<VariantLabel>{};
  BOOST_OUTCOME_TRY(auto kind, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(auto code, st.row().get<std::string>(1));
  BOOST_OUTCOME_TRY(auto parent, st.row().get<std::optional<std::string>>(2));
  VariantLabel out;
  BOOST_OUTCOME_TRY(out.image_id, st.row().get<std::optional<std::string>>(3));
  st.reset();
  std::string kind_folder_id = parent.value_or("");
  if (kind == "variant") {
    BOOST_OUTCOME_TRY(auto asset, c.cached("SELECT code, parent_id FROM live_scenes WHERE id = ?1"));
    BOOST_OUTCOME_TRY(asset.bind_all(kind_folder_id));
    BOOST_OUTCOME_TRY(bool found, asset.step());
    if (!found) return Error(db::no_row_error());
    BOOST_OUTCOME_TRY(out.asset, asset.row().get<std::string>(0));
    BOOST_OUTCOME_TRY(kind_folder_id, asset.row().get<std::string>(1));
    out.label = asset_label(out.asset, code);
  } else {
    out.asset = code;
    out.label = std::move(code);
  }
  BOOST_OUTCOME_TRY(auto folder, c.cached("SELECT kind, code FROM live_scenes WHERE id = ?1"));
  BOOST_OUTCOME_TRY(folder.bind_all(kind_folder_id));
  BOOST_OUTCOME_TRY(bool found, folder.step());
  if (!found) return Error(db::no_row_error());
  BOOST_OUTCOME_TRY(out.kind, folder.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(out.kind_name, folder.row().get<std::string>(1));
  return std::optional<VariantLabel>(std::move(out));
}

Result<bool> rewrite_draft(const db::Connection& c, std::string_view project_id, std::string_view old_label,
                           std::string_view new_label) {
  if (old_label == new_label) return false;
  BOOST_OUTCOME_TRY(auto draft, generator::read_generator(c, project_id));
  BOOST_OUTCOME_TRY(auto labels, live_labels(c, project_id));
  std::string prompt = gm::replace_token(draft.settings.prompt, old_label, new_label, labels);
  if (prompt == draft.settings.prompt) return false;
  draft.settings.prompt = std::move(prompt);
  BOOST_OUTCOME_TRY(generator::write_generator_tx(c, project_id, draft.settings, generator::Strip::keep));
  return true;
}

Result<void> label_refs(const db::Conn& c, std::string_view project_id, gm::GenSettings& settings) {
  auto w = c.conn();
  std::size_t k = 0;
  for (gm::Ref& ref : settings.references) {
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
  for (std::size_t i = 0; i < refs.size() && i < views.size(); ++i) {
    auto source = gm::Source::parse(refs[i].source);
    if (!source || source->kind != gm::Source::Kind::variant) continue;
    BOOST_OUTCOME_TRY(auto recorded, images::recorded_reference_image(c, run_id, static_cast<std::int64_t>(i)));
    if (!recorded) continue;
    generator::RefView& v = views[i];
    {
      auto w = c.conn();
      BOOST_OUTCOME_TRY(auto st, w->cached("SELECT path, thumb_path, w, h FROM images_here WHERE id = ?1 AND "
                                           "project_id = ?2 AND hidden_at IS NULL"));
      BOOST_OUTCOME_TRY(st.bind_all(*recorded, project_id));
      BOOST_OUTCOME_TRY(bool has, st.step());
      if (has) {
        BOOST_OUTCOME_TRY(auto path, st.row().get<std::string>(0));
        BOOST_OUTCOME_TRY(v.thumb_path, st.row().get<std::optional<std::string>>(1));
        BOOST_OUTCOME_TRY(v.w, st.row().get<std::optional<std::int64_t>>(2));
        BOOST_OUTCOME_TRY(v.h, st.row().get<std::optional<std::int64_t>>(3));
        BOOST_OUTCOME_TRY(v.missing, blobs::file_gone(*w, project_id, path));
      } else {
        v.missing = true;
        v.thumb_path.reset();
        v.w.reset();
        v.h.reset();
      }
    }
    v.image_id = std::move(*recorded);
    if (refs[i].label) v.label = refs[i].label;
  }
  return views;
}

}  // namespace quorvella_core::repo::assets
