#pragma once
// A film's library: its asset kinds, the assets in them, their variants and the picture locked
// on each. Every change needs Development access; the refusals are the repository's own.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/core.hpp"
#include "core/models/records.hpp"
#include "core/repo/assets.hpp"

namespace quorvella_core::api {

Answer<models::Scene> create_kind(const Core& core, std::string_view project_id, std::string_view name);
// The new asset's id.
Answer<std::string> create_asset(const Core& core, std::string_view project_id, std::string_view kind_folder_id,
                                 std::string_view name);
// The new variant's id.
Answer<std::string> create_variant(const Core& core, std::string_view project_id, std::string_view asset_id,
                                   std::string_view name);
// The folder that took the variant's pictures.
Answer<std::string> delete_variant(const Core& core, std::string_view project_id, std::string_view variant_id);
Answer<void> rename_asset(const Core& core, std::string_view project_id, std::string_view asset_id,
                          std::string_view name);
Answer<void> rename_variant(const Core& core, std::string_view project_id, std::string_view variant_id,
                            std::string_view name);
Answer<void> reorder_variants(const Core& core, std::string_view project_id, std::string_view asset_id,
                              std::span<const std::string> variant_ids);
Answer<void> lock_image(const Core& core, std::string_view project_id, std::string_view folder_id,
                        std::string_view image_id);
// The same change as `lock_image`, announced for the composer's look.
Answer<void> replace_variant_image(const Core& core, std::string_view project_id, std::string_view variant_id,
                                   std::string_view image_id);
Answer<void> unmark(const Core& core, std::string_view project_id, std::string_view variant_id);
Answer<repo::assets::AssetView> mark_image(const Core& core, std::string_view project_id, std::string_view image_id,
                                           std::string_view kind_folder_id, std::string_view name,
                                           const std::optional<std::string>& variant);
Answer<std::vector<repo::assets::AssetView>> list_assets(const Core& core, std::string_view project_id);
Answer<std::vector<repo::generator::RefView>> run_refs(const Core& core, std::string_view project_id,
                                                       std::string_view run_id);

}  // namespace quorvella_core::api
