/*
 * Holds the lookups and checks that the asset operations share. They take a plain connection and
 * open no transaction, so a caller that needs several of them to agree runs them inside its own.
 * Reads go through live_scenes, which is why deleted folders drop out, while a missing row or a
 * hidden picture turns into a rejected error the person can read.
 */
#include "core/repo/asset_rows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/db/sqlite.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/read.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::repo::assets {

Result<AssetRow> live_asset(const db::Connection& k, std::string_view project_id, std::string_view asset_id) {
  // The kind is part of the condition, so a variant's id is refused just like an unknown one.
  BOOST_OUTCOME_TRY(auto found, read::one(
      k, "SELECT code, locked_image_id FROM live_scenes WHERE id = ?1 AND project_id = ?2 AND kind = 'asset'",
      [](const db::Row& row) -> Result<AssetRow> {
        AssetRow a;
        BOOST_OUTCOME_TRY(a.code, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(a.locked_image_id, row.get<std::optional<std::string>>(1));
        return a;
      },
      asset_id, project_id));
  if (!found) return Error::rejected(asset_gone);
  return std::move(*found);
}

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
  // The left join gives one row per variant, and a single row with a NULL variant for an asset
  // that has none.
  BOOST_OUTCOME_TRY(k.for_each(
      "SELECT a.code, v.code FROM live_scenes a LEFT JOIN live_scenes v ON v.parent_id = a.id AND v.kind = 'variant' "
      "WHERE a.project_id = ?1 AND a.kind = 'asset'",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto asset, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto variant, row.get<std::optional<std::string>>(1));
        if (variant) out.push_back(asset_label(asset, *variant));
        // An asset recurs once per variant but is listed once. Rows for Mara with Default and Old
        // give "Mara·Default", "Mara", "Mara·Old".
        if (std::find(out.begin(), out.end(), asset) == out.end()) out.push_back(std::move(asset));
        return success();
      },
      project_id));
  return out;
}

// The person's open folder of the film moves with the pictures it showed.
Result<void> move_active(const db::Connection& k, std::string_view project_id, std::string_view from,
                         std::string_view to) {
  BOOST_OUTCOME_TRY(auto person, settings::current_user(k));
  // Matches only while the stored value is still `from`; if the person has another folder open, no
  // row changes and that is still a success.
  BOOST_OUTCOME_TRY(k.execute("UPDATE user_settings SET value = ?4 WHERE user_id = ?1 AND key = ?2 AND value = ?3",
                              person, fmt::format("active_scene:{}", project_id), from, to));
  return success();
}

// The picture's own checks before it can be anyone's master.
Result<void> check_frame(const db::Connection& k, std::string_view project_id, std::string_view image_id) {
  // The outer optional tells whether the film has the picture at all, the inner one whether
  // hidden_at is set.
  BOOST_OUTCOME_TRY(auto hidden,
                    k.query_optional<std::optional<std::string>>(
                        "SELECT hidden_at FROM images WHERE id = ?1 AND project_id = ?2", image_id, project_id));
  if (!hidden) return Error::rejected("That frame isn't in this project");
  if (*hidden) return Error::rejected("That frame was deleted");
  return success();
}

// Walks byte by byte, because the dot takes two bytes in UTF-8. Other bytes are copied unchanged,
// so accented letters survive. "Mara·Old" becomes "Mara · Old", and a label without a dot comes
// back as it was.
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

}  // namespace quorvella_core::repo::assets
