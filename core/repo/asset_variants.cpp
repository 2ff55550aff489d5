/*
 * Orders, creates and deletes the variants of an asset, each inside one atomic call because
 * several tables change together. An asset without variants holds its master, pictures and runs
 * itself. The first variant pushes all of that down into a "Default" one, and deleting the last
 * variant hands it back to the asset. On the way the person's open folder and generator draft are
 * updated too, so that they don't keep pointing at the old place.
 */
#include "core/repo/assets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/asset_rows.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/text.hpp"
#include "core/tombstone/mark.hpp"

namespace quorvella_core::repo::assets {

namespace gm = quorvella_gen::models;

// Accepts a partial order. With A, B, C live and an order of C, C, the repeat is dropped and the
// rest follow in their present order: C, A, B get positions 0, 1, 2.
Result<void> reorder_variants(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                              std::span<const std::string> order) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto asset, live_asset(k, project_id, asset_id));
    BOOST_OUTCOME_TRY(auto current, live_variants(k, asset_id));
    auto is_current = [&](const std::string& id) {
      return std::any_of(current.begin(), current.end(), [&](const Child& v) { return v.id == id; });
    };
    std::vector<std::string> next;
    for (const std::string& id : order) {
      // One unknown id refuses the whole order, since the caller is then working from an outdated
      // list.
      if (!is_current(id)) return Error::rejected(fmt::format("That look isn't {}'s anymore", asset.code));
      if (std::find(next.begin(), next.end(), id) == next.end()) next.push_back(id);
    }
    // Variants the caller left out, such as ones added meanwhile, keep their relative order at the
    // end.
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
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, asset_id));
    // Names need to be unique only within the asset, ignoring case.
    for (const Child& v : variants) {
      if (text::nocase_equal(v.code, name))
        return Error::rejected(fmt::format("{} · {} already exists", asset.code, name));
    }
    // With variants already present, the new one just joins the end without a master. The count
    // serves as its position: if a gap left positions 0 and 2, the new one also gets 2, and its
    // later created_at sorts it last. From here on, the asset is getting its first variant.
    if (!variants.empty()) {
      BOOST_OUTCOME_TRY(auto id, insert_folder(k, project_id, "variant", name, asset_id, std::nullopt,
                                               static_cast<std::int64_t>(variants.size())));
      return NewVariant{std::move(id), false};
    }
    // The asset's own look becomes "Default", which takes everything filed on the asset.
    if (text::nocase_equal(name, "default"))
      return Error::rejected(fmt::format("{}'s first look becomes Default; name this one something else", asset.code));
    // Default inherits the master read at the start, and only then is the asset's own cleared.
    // Both steps are needed, or the picture would be held twice or lost.
    BOOST_OUTCOME_TRY(auto default_id,
                      insert_folder(k, project_id, "variant", "Default", asset_id, asset.locked_image_id, 0));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE scenes SET locked_image_id = NULL, updated_at = ?2 WHERE id = ?1", asset_id, db::now()));
    // No filter on hidden_at, so deleted pictures move along with the visible ones.
    BOOST_OUTCOME_TRY(k.execute("UPDATE images SET scene_id = ?3 WHERE scene_id = ?1 AND project_id = ?2", asset_id,
                                project_id, default_id));
    BOOST_OUTCOME_TRY(k.execute("UPDATE runs SET scene_id = ?3 WHERE scene_id = ?1 AND project_id = ?2", asset_id,
                                project_id, default_id));
    BOOST_OUTCOME_TRY(move_active(k, project_id, asset_id, default_id));
    // What the draft called "Mara" is now "Mara·Default". The flag tells the caller whether the
    // draft changed.
    BOOST_OUTCOME_TRY(bool rewritten, rewrite_draft(k, project_id, asset.code, asset_label(asset.code, "Default")));
    BOOST_OUTCOME_TRY(auto id, insert_folder(k, project_id, "variant", name, asset_id, std::nullopt, 1));
    return NewVariant{std::move(id), rewritten};
  });
}

// The variant's pictures and runs pass to an heir: the first remaining variant, or the asset
// itself when none is left. Returns that heir and the ids of the runs involved.
Result<DeletedVariant> delete_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id) {
  return c.atomic([&](db::Tx& tx) -> Result<DeletedVariant> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto found, read::one(k,
                                             "SELECT code, parent_id, locked_image_id FROM live_scenes WHERE id = ?1 "
                                             "AND project_id = ?2 AND kind = 'variant'",
                                             read::columns<std::string, std::string, std::optional<std::string>>,
                                             variant_id, project_id));
    if (!found) return Error::rejected(variant_gone);
    auto [code, asset_id, master] = std::move(*found);
    BOOST_OUTCOME_TRY(auto asset, k.query_value<std::string>("SELECT code FROM live_scenes WHERE id = ?1", asset_id));
    // A run still generating is filed under this variant, so the delete is refused until it ends.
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
    // Collected before the rows move, because afterwards nothing filed on the variant would be
    // found. The union also catches runs that have no picture here, and pictures whose run is
    // filed elsewhere.
    BOOST_OUTCOME_TRY(out.run_ids, runs::first_texts(k,
                                                     "SELECT DISTINCT run_id FROM images WHERE scene_id = ?1 UNION "
                                                     "SELECT id FROM runs WHERE scene_id = ?1",
                                                     variant_id));
    // Videos stay filed on the variant and come back with it from the Trash.
    for (const char* table : {"images", "runs"}) {
      BOOST_OUTCOME_TRY(
          k.execute(fmt::format("UPDATE {} SET scene_id = ?2 WHERE scene_id = ?1", table), variant_id, out.heir));
    }
    BOOST_OUTCOME_TRY(move_active(k, project_id, variant_id, out.heir));

    BOOST_OUTCOME_TRY(auto draft, generator::read_generator(k, project_id));
    // Draft references and mentions go to the asset, not to the heir: "var:" plus the variant's id
    // becomes "var:" plus the asset's id.
    const std::string old_source = fmt::format("var:{}", variant_id);
    const std::string new_source = fmt::format("var:{}", asset_id);
    const std::string label = asset_label(asset, code);
    auto& refs = draft.settings.references;
    const bool referenced =
        std::any_of(refs.begin(), refs.end(), [&](const gm::Ref& r) { return r.source == old_source; });
    // A plain substring test, so "@Mara·Older" also triggers it for "Mara·Old". The label list
    // passed to the replacement is there to leave such longer names alone.
    if (referenced || draft.settings.prompt.find("@" + label) != std::string::npos) {
      const bool has_asset =
          std::any_of(refs.begin(), refs.end(), [&](const gm::Ref& r) { return r.source == new_source; });
      // If the draft already refers to the asset, repointing would list it twice, so the variant's
      // reference is dropped instead.
      if (has_asset) {
        std::erase_if(refs, [&](const gm::Ref& r) { return r.source == old_source; });
      } else {
        for (gm::Ref& r : refs) {
          if (r.source == old_source) r.source = new_source;
        }
      }
      // Read while the variant is still live, so its own label is in the list as well.
      BOOST_OUTCOME_TRY(auto labels, live_labels(k, project_id));
      draft.settings.prompt = gm::replace_token(draft.settings.prompt, label, asset, labels);
      BOOST_OUTCOME_TRY(generator::write_generator_tx(k, project_id, draft.settings));
    }
    // The last variant is going, so the asset takes its master back, or NULL if it had none. This
    // undoes what creating the first variant did.
    if (out.heir == asset_id) {
      BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET locked_image_id = ?2 WHERE id = ?1", asset_id, master));
    }
    BOOST_OUTCOME_TRY(tombstone::mark_folder(k, variant_id, db::now()));
    BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET updated_at = ?2 WHERE id = ?1", asset_id, db::now()));
    return out;
  });
}

}  // namespace quorvella_core::repo::assets
