/*
 * Turns each library request into one repository call and the events that tell the page about it.
 * A change runs in a fixed order: the access check, the repository write, then the events.
 * BOOST_OUTCOME_TRY leaves the lambda at the first failure, so a refused or failed change
 * announces nothing. The changes differ mostly in which events follow: scenes, assets, the
 * generator draft or single runs. The two reads at the end skip the access check and send nothing.
 */
#include "core/api/library.hpp"

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::api {

namespace assets = repo::assets;
namespace ev = hub::events;
namespace json = quorvella_base::json;

namespace {

// The event gets its own copy of the id, because a string_view only borrows the caller's text and
// the event must not depend on how long that text lives.
void scenes_changed(const Core& core, std::string_view project_id) {
  core.hub.send(ev::ScenesChanged{std::string(project_id)});
}
void generator_edited(const Core& core, std::string_view project_id) {
  core.hub.send(ev::GeneratorEdited{std::string(project_id)});
}

}  // namespace

// A new kind holds no assets yet, so the scenes event is enough and assets_changed is left out.
Answer<models::Scene> create_kind(const Core& core, std::string_view project_id, std::string_view name) {
  return guarded([&]() -> Answer<models::Scene> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto made, answer(repo::scenes::create_kind(core.db, project_id, name)));
    scenes_changed(core, project_id);
    return made;
  });
}

Answer<std::string> create_asset(const Core& core, std::string_view project_id, std::string_view kind_folder_id,
                                 std::string_view name) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto id, answer(assets::create_asset(core.db, project_id, kind_folder_id, name)));
    scenes_changed(core, project_id);
    // The last argument is fixed to false here, while create_variant and the renames pass on what
    // the repository answered as `rewritten`. When adding a change, take the flag from the
    // repository if its result carries one.
    assets_changed(core, project_id, false);
    return id;
  });
}

Answer<std::string> create_variant(const Core& core, std::string_view project_id, std::string_view asset_id,
                                   std::string_view name) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto made, answer(assets::create_variant(core.db, project_id, asset_id, name)));
    scenes_changed(core, project_id);
    // `made` carries two things: the id for the caller and the `rewritten` flag for listeners. The
    // flag must come from this very call, since nothing else here can tell whether adding a
    // variant also rewrote something.
    assets_changed(core, project_id, made.rewritten);
    return made.id;
  });
}

Answer<std::string> delete_variant(const Core& core, std::string_view project_id, std::string_view variant_id) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto gone, answer(assets::delete_variant(core.db, project_id, variant_id)));
    // One event goes out for each run the repository names, ahead of the general ones. With run
    // ids r1 and r2 the page gets two RunChanged events, then the scenes, assets and generator
    // events; with an empty list it gets just those last three.
    for (const std::string& run : gone.run_ids) core.hub.send(ev::RunChanged{std::string(project_id), run});
    scenes_changed(core, project_id);
    assets_changed(core, project_id, false);
    // Always: the panel reloads its references whether or not the draft named the variant.
    generator_edited(core, project_id);
    return gone.heir;
  });
}

// Sends no ScenesChanged, unlike the creates and the delete: the assets event, with the
// repository's `rewritten` flag, is the whole announcement.
Answer<void> rename_asset(const Core& core, std::string_view project_id, std::string_view asset_id,
                          std::string_view name) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto rewritten, answer(assets::rename_asset(core.db, project_id, asset_id, name)));
    assets_changed(core, project_id, rewritten);
    return quorvella_base::outcome::success();
  });
}

Answer<void> rename_variant(const Core& core, std::string_view project_id, std::string_view variant_id,
                            std::string_view name) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto rewritten, answer(assets::rename_variant(core.db, project_id, variant_id, name)));
    assets_changed(core, project_id, rewritten);
    return quorvella_base::outcome::success();
  });
}

// The ids are borrowed through the span and not copied here, so the caller's strings must stay
// alive until this returns.
Answer<void> reorder_variants(const Core& core, std::string_view project_id, std::string_view asset_id,
                              std::span<const std::string> variant_ids) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(answer(assets::reorder_variants(core.db, project_id, asset_id, variant_ids)));
    scenes_changed(core, project_id);
    assets_changed(core, project_id, false);
    generator_edited(core, project_id);
    return quorvella_base::outcome::success();
  });
}

// Takes any folder id the repository accepts and announces to the scenes and asset listeners. The
// generator isn't told; replace_variant_image exists for that.
Answer<void> lock_image(const Core& core, std::string_view project_id, std::string_view folder_id,
                        std::string_view image_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(answer(assets::lock_image(core.db, project_id, folder_id, image_id)));
    scenes_changed(core, project_id);
    assets_changed(core, project_id, false);
    return quorvella_base::outcome::success();
  });
}

// Makes the same repository call as lock_image, with the variant's id as the folder. The
// announcement is what differs: GeneratorEdited takes the place of ScenesChanged, so a caller that
// needs the scenes reloaded must use lock_image.
Answer<void> replace_variant_image(const Core& core, std::string_view project_id, std::string_view variant_id,
                                   std::string_view image_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(answer(assets::lock_image(core.db, project_id, variant_id, image_id)));
    assets_changed(core, project_id, false);
    generator_edited(core, project_id);
    return quorvella_base::outcome::success();
  });
}

Answer<void> unmark(const Core& core, std::string_view project_id, std::string_view variant_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(answer(assets::unmark(core.db, project_id, variant_id)));
    assets_changed(core, project_id, false);
    generator_edited(core, project_id);
    return quorvella_base::outcome::success();
  });
}

Answer<assets::AssetView> mark_image(const Core& core, std::string_view project_id, std::string_view image_id,
                                     std::string_view kind_folder_id, std::string_view name,
                                     const std::optional<std::string>& variant) {
  return guarded([&]() -> Answer<assets::AssetView> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    // Turns the optional string into an optional view without copying the text. An absent variant
    // stays nullopt, while an empty string stays a present, empty name, so the repository can tell
    // the two apart. The view points into the caller's string, which outlives this call.
    const std::optional<std::string_view> wanted = variant ? std::optional<std::string_view>(*variant) : std::nullopt;
    BOOST_OUTCOME_TRY(auto marked,
                      answer(assets::mark_image(core.db, project_id, image_id, kind_folder_id, name, wanted)));
    // Logged only once the mark has succeeded, since a failure has already left the lambda. The
    // entry is filed under the picture's id, with the asset's id in the details.
    json::object details;
    details.emplace("asset", marked.asset.id);
    repo::settings::log_event(core.db, project_id, "asset_marked", image_id, details);
    // No scenes_changed, also when a row was made: the library reloads through its own event.
    assets_changed(core, project_id, marked.rewritten);
    // `asset` is a member of a local, which a plain return would copy, so the move is spelled out.
    // It has to come last: the log details above still read the asset's id.
    return std::move(marked.asset);
  });
}

Answer<std::vector<assets::AssetView>> list_assets(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<assets::AssetView>> {
    return answer(assets::list_assets(core.db, project_id));
  });
}

Answer<std::vector<repo::generator::RefView>> run_refs(const Core& core, std::string_view project_id,
                                                       std::string_view run_id) {
  return guarded([&]() -> Answer<std::vector<repo::generator::RefView>> {
    return answer(assets::run_refs(core.db, project_id, run_id));
  });
}

}  // namespace quorvella_core::api
