#pragma once
// Assets (characters, places, props, looks and custom kinds) and their variants, which are
// folders of `scenes` under the asset-kind folders: the asset list, names and labels, master
// pictures, and the prompt tokens and references that name them.
//
// An asset's name is its reference token; a variant's label is the asset's name, "·" and the
// variant's name. Refusals the person reads are `Error::rejected` with one sentence; nothing
// of a refused operation is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"
#include "core/models/records.hpp"
#include "core/repo/generator.hpp"

namespace quorvella_core::db {
class Connection;
class Tx;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::assets {

// One variant, or the asset itself while it has none (then `name` is empty).
struct VariantView {
  std::string id;
  std::string name;
  std::string label;
  // The live master picture and what `images_here` says of it.
  std::optional<std::string> image_id;
  std::optional<std::string> thumb_path;
  std::optional<std::string> path;
  std::optional<std::string> run_id;
  bool liked = false;
  std::optional<std::int64_t> w;
  std::optional<std::int64_t> h;
  // The master can't be shown: its row has gone, or its file is gone for good.
  bool missing = false;
  std::int64_t image_count = 0;
};

struct AssetView {
  std::string id;
  std::string project_id;
  // The asset's kind folder and that folder's kind.
  std::string folder_id;
  std::string kind;
  std::string name;
  // Never empty: an asset without variants has one entry standing for itself.
  std::vector<VariantView> variants;
  bool has_variants = false;
  // Pictures filed on the asset itself.
  std::int64_t image_count = 0;
  std::string created_at;
};

// Keys are the field names, in order; nothing left out.
boost::json::value to_json(const VariantView& v);
boost::json::value to_json(const AssetView& a);

// ---- the list and new assets ----

// Live assets of live kind folders, by kind folder order then creation.
Result<std::vector<AssetView>> list_assets(const db::Conn& c, std::string_view project_id);
// The new asset's id. A name another live asset of the film has, in any ASCII case and any
// kind, is refused.
Result<std::string> create_asset(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                 std::string_view name);

// White space squeezed; refused when empty, over 40 characters, or holding "@" or "·".
// `what` is the word for the thing named ("asset", "variant").
Result<std::string> clean_asset_name(std::string_view name, std::string_view what);
// The kind of a live asset-kind folder of the film; anything else is refused.
Result<std::string> kind_folder(const db::Connection& c, std::string_view project_id, std::string_view folder_id);

struct Named {
  std::string id;
  std::string parent_id;
  std::string code;
};
// The film's live asset with this name in any ASCII case.
Result<std::optional<Named>> asset_by_name(const db::Connection& c, std::string_view project_id, std::string_view name);
// Inserts a folder row and answers its new id.
Result<std::string> insert_folder(const db::Connection& c, std::string_view project_id, std::string_view kind,
                                  std::string_view code, std::string_view parent_id,
                                  const std::optional<std::string>& locked_image_id, std::int64_t position);
// "Mira", or "Mira·Young" with a variant.
std::string asset_label(std::string_view asset, std::string_view variant);
Result<VariantView> variant_view(const db::Connection& c, std::string id, std::string name, std::string label,
                                 std::optional<std::string> image_id, std::int64_t image_count);

// ---- renaming and reordering ----

// Each answers true when the person's composer draft was rewritten.
Result<bool> rename_asset(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                          std::string_view name);
Result<bool> rename_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id,
                            std::string_view name);
// The given variants first, then the others as they were; positions from 0.
Result<void> reorder_variants(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                              std::span<const std::string> order);

// ---- variants ----

struct NewVariant {
  std::string id;
  bool rewritten = false;
};
// An asset's first variant turns its own look into "Default", which takes its master,
// pictures, runs, the open folder and its prompt token.
Result<NewVariant> create_variant(const db::Conn& c, std::string_view project_id, std::string_view asset_id,
                                  std::string_view name);

struct DeletedVariant {
  // The folder that took the variant's pictures: the next variant, or the asset.
  std::string heir;
  std::vector<std::string> run_ids;
};
// Files the variant's pictures, runs and videos under the heir and points the draft at the asset.
Result<DeletedVariant> delete_variant(const db::Conn& c, std::string_view project_id, std::string_view variant_id);

// ---- master pictures ----

Result<void> lock_image(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                        std::string_view image_id);
// Clears the master of an asset or variant, deleted or not.
Result<void> unmark(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

struct Marked {
  AssetView asset;
  bool rewritten = false;
};
// Makes the picture the master of the named asset (and variant) in the kind folder, making
// them when they don't exist; answers the asset's list entry.
Result<Marked> mark_image(const db::Conn& c, std::string_view project_id, std::string_view image_id,
                          std::string_view folder_id, std::string_view name, std::optional<std::string_view> variant);
// The same inside the caller's unit of work.
Result<Marked> mark_image_in(db::Tx& tx, std::string_view project_id, std::string_view image_id,
                             std::string_view folder_id, std::string_view name,
                             std::optional<std::string_view> variant);

// ---- labels and tokens ----

struct VariantLabel {
  std::string label;
  std::string asset;
  // The kind of the asset's kind folder and that folder's name.
  std::string kind;
  std::string kind_name;
  // The folder's look: its own live master or, for an asset, its first variant's.
  std::optional<std::string> image_id;
};

// None when the folder is not a live asset or variant of the film.
Result<std::optional<VariantLabel>> variant_label_conn(const db::Connection& c, std::string_view project_id,
                                                       std::string_view folder_id);
// Replaces the tokens of `old` by `new` in the person's composer prompt; true when it wrote.
Result<bool> rewrite_draft(const db::Connection& c, std::string_view project_id, std::string_view old_label,
                           std::string_view new_label);
// Gives every asset or variant reference its label and role, refusing one without a look.
// References before a refused one keep their new label and role.
Result<void> label_refs(const db::Conn& c, std::string_view project_id, quorvella_gen::models::GenSettings& settings);
// The picture an asset or variant reference sends.
Result<models::Image> variant_image(const db::Conn& c, std::string_view project_id, std::string_view folder_id);
// A run's references, showing the pictures it sent for asset and variant references.
Result<std::vector<generator::RefView>> run_refs(const db::Conn& c, std::string_view project_id,
                                                 std::string_view run_id);

}  // namespace quorvella_core::repo::assets
