/*
 * Sets and clears the locked_image_id that makes a picture the master of an asset or variant.
 * Marking goes by name: it finds or creates the target folder, hands it to the lock step, then
 * rebuilds the asset list to return the entry it changed. The lock step does its own checks, so it
 * also works when called alone. It refuses a picture that another live folder of the film holds,
 * and an asset that has live variants. Refusals come back as rejected errors worded for the
 * person.
 */
#include "core/repo/assets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/asset_rows.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::repo::assets {

// ---- master pictures ----

Result<void> lock_image(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                        std::string_view image_id) {
  auto w = c.conn();
  const db::Connection& k = *w;
  BOOST_OUTCOME_TRY(check_frame(k, project_id, image_id));
  BOOST_OUTCOME_TRY(auto found, read::one(k, "SELECT kind, code FROM live_scenes WHERE id = ?1 AND project_id = ?2",
                                           read::columns<std::string, std::string>, folder_id, project_id));
  if (!found) return Error::rejected(asset_gone);
  auto [kind, code] = std::move(*found);
  if (kind != "asset" && kind != "variant") return Error::rejected(asset_gone);
  if (kind == "asset") {
    // Once an asset has variants, the looks belong to them, so the asset itself can no longer take
    // a master.
    BOOST_OUTCOME_TRY(auto n,
                      k.query_value<std::int64_t>(
                          "SELECT COUNT(*) FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant'", folder_id));
    if (n > 0) return Error::rejected(fmt::format("Lock it as one of {}'s variants", code));
  }
  // The folder itself is left out of the search, so locking the same picture on it again succeeds.
  // A different picture simply replaces the folder's present master.
  BOOST_OUTCOME_TRY(auto holder,
                    k.query_optional<std::string>("SELECT code FROM live_scenes WHERE project_id = ?1 AND id <> ?2 AND "
                                                  "locked_image_id = ?3 LIMIT 1",
                                                  project_id, folder_id, image_id));
  if (holder) return Error::rejected(fmt::format("That picture is already {}'s", *holder));
  BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET locked_image_id = ?2, updated_at = ?3 WHERE id = ?1", folder_id,
                              image_id, db::now()));
  return success();
}

// SQLite counts the rows an UPDATE matches, not the values it alters, so clearing a folder that
// has no master still succeeds. Zero means that no asset or variant of this film has the id.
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

// Works inside the caller's transaction, because one mark can create an asset, create variants,
// move pictures and rewrite the draft before the lock. A failure at any of these steps is returned
// to the caller.
Result<Marked> mark_image_in(db::Tx& tx, std::string_view project_id, std::string_view image_id,
                             std::string_view folder_id, std::string_view name_in,
                             std::optional<std::string_view> variant_in) {
  const db::Connection& k = tx.connection();
  BOOST_OUTCOME_TRY(auto name, clean_asset_name(name_in, "asset"));
  std::optional<std::string_view> variant;
  // A blank variant counts as none given, so "  " marks the asset itself.
  if (variant_in && !text::trim(*variant_in).empty()) variant = text::trim(*variant_in);
  BOOST_OUTCOME_TRY(check_frame(k, project_id, image_id));
  BOOST_OUTCOME_TRY(kind_folder(k, project_id, folder_id));
  BOOST_OUTCOME_TRY(
      auto holder,
      k.query_optional<std::string>("SELECT id FROM live_scenes WHERE project_id = ?1 AND kind IN ('asset', 'variant') "
                                    "AND locked_image_id = ?2 LIMIT 1",
                                    project_id, image_id));
  if (holder) {
    // A failed label lookup isn't passed on: the mark is refused either way, and only the name in
    // the message is lost.
    auto label = variant_label_conn(k, project_id, *holder);
    const bool named = label && label.value();
    return Error::rejected(fmt::format("This frame is already {}", named ? spaced(label.value()->label) : ""));
  }
  BOOST_OUTCOME_TRY(auto existing, asset_by_name(k, project_id, name));
  std::string target;
  bool rewritten = false;
  if (!existing) {
    BOOST_OUTCOME_TRY(auto asset_id, create_asset(tx, project_id, folder_id, name));
    // The first variant of an asset comes with a "Default" one. Marking the new name "Mara" with
    // variant "Old" creates Mara, Mara·Default and Mara·Old, and the picture goes to Mara·Old.
    if (variant) {
      BOOST_OUTCOME_TRY(auto made, create_variant(tx, project_id, asset_id, *variant));
      target = std::move(made.id);
      rewritten = made.rewritten;
    } else {
      target = std::move(asset_id);
    }
  } else {
    const Named& e = *existing;
    // Asset names are looked up across the whole film, so a match may sit in another folder. It is
    // refused rather than moved or duplicated.
    if (e.parent_id != folder_id) {
      BOOST_OUTCOME_TRY(auto folder,
                        k.query_value<std::string>("SELECT code FROM scenes /*all*/ WHERE id = ?1", e.parent_id));
      return Error::rejected(fmt::format("{} is already in {}", e.code, folder));
    }
    BOOST_OUTCOME_TRY(auto look,
                      k.query_optional<std::optional<std::string>>(
                          fmt::format("SELECT {} FROM live_scenes s WHERE s.id = ?1", rules::live_master("s")), e.id));
    // The outer optional is empty when there is no row, the inner one when the row has no master.
    // A look needs both.
    const bool has_look = look && *look;
    BOOST_OUTCOME_TRY(auto variants, live_variants(k, e.id));
    if (variant) {
      // Cleaned before comparing, since stored names went through the same squeeze.
      BOOST_OUTCOME_TRY(auto v, clean_asset_name(*variant, "variant"));
      auto found = std::find_if(variants.begin(), variants.end(),
                                [&](const Child& child) { return text::nocase_equal(child.code, v); });
      if (found == variants.end()) {
        BOOST_OUTCOME_TRY(auto made, create_variant(tx, project_id, e.id, v));
        target = std::move(made.id);
        rewritten = made.rewritten;
      } else {
        // An existing variant is reused only while it has no live master; a second picture doesn't
        // replace the first here.
        BOOST_OUTCOME_TRY(
            auto own, k.query_optional<std::optional<std::string>>(
                          fmt::format("SELECT {} FROM live_scenes s WHERE s.id = ?1", rules::live_master("s")), found->id));
        if (own && *own) return Error::rejected(fmt::format("{} · {} already exists", e.code, found->code));
        target = found->id;
      }
    } else {
      // Without a variant name, only an asset with neither variants nor a look can take the
      // picture.
      if (!variants.empty() || has_look)
        return Error::rejected(fmt::format("{} already has an image. Name this one, like Old", e.code));
      target = e.id;
    }
  }
  BOOST_OUTCOME_TRY(lock_image(tx, project_id, target, image_id));
  BOOST_OUTCOME_TRY(auto kind, k.query_value<std::string>("SELECT kind FROM live_scenes WHERE id = ?1", target));
  std::string asset_id = target;
  // The list is keyed by asset, so a variant target has to be traced back to its parent.
  if (kind == "variant") {
    BOOST_OUTCOME_TRY(asset_id, k.query_value<std::string>("SELECT parent_id FROM live_scenes WHERE id = ?1", target));
  }
  // Read after the lock, so the returned entry already shows the new master.
  BOOST_OUTCOME_TRY(auto list, list_assets(tx, project_id));
  auto entry = std::find_if(list.begin(), list.end(), [&](const AssetView& a) { return a.id == asset_id; });
  if (entry == list.end()) return Error::not_found("That asset");
  return Marked{std::move(*entry), rewritten};
}

}  // namespace quorvella_core::repo::assets
