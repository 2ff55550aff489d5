#pragma once
// The rows the asset operations share: a live asset and its variants, the film's labels, and
// the checks before a picture becomes a master.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::repo::assets {

inline constexpr const char* asset_gone = "That asset is gone";
inline constexpr const char* variant_gone = "That variant is gone";

// Name and master of a live asset of the film.
struct AssetRow {
  std::string code;
  std::optional<std::string> locked_image_id;
};

// Rejected with `asset_gone` when the asset is deleted or belongs to another film.
Result<AssetRow> live_asset(const db::Connection& k, std::string_view project_id,
                                           std::string_view asset_id);

struct Child {
  std::string id;
  std::string code;
};

// The asset's live variants by position, creation and row.
Result<std::vector<Child>> live_variants(const db::Connection& k, std::string_view asset_id);

// Every label of the film's live assets and variants, so a rewrite leaves longer names alone.
Result<std::vector<std::string>> live_labels(const db::Connection& k, std::string_view project_id);

// The person's open folder of the film moves with the pictures it showed.
Result<void> move_active(const db::Connection& k, std::string_view project_id, std::string_view from,
                         std::string_view to);

// The picture's own checks before it can be anyone's master.
Result<void> check_frame(const db::Connection& k, std::string_view project_id, std::string_view image_id);

// The label with " · " between the asset and the variant.
std::string spaced(std::string_view label);

}  // namespace quorvella_core::repo::assets
