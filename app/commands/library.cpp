// A film's library: asset kinds, assets and their variants, the picture each holds, and the list.

#include "app/commands/command.hpp"
#include "core/api/library.hpp"

namespace quorvella_app::commands {

namespace library_room {
namespace {

// The kind is made in the film named by `projectId`; a missing id or name is refused before the
// core is called.
JsonAnswer create_kind(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::create_kind(core, id, name));
}

// `kindFolderId` is the kind the asset goes under. All three ids and names are plain strings, so
// their order in the call is the one thing that keeps them apart.
JsonAnswer create_asset(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto kind = a.need<std::string>("kindFolderId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::create_asset(core, id, kind, name));
}

// Like create_asset one level down: the parent is now an asset instead of a kind.
JsonAnswer create_variant(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto asset = a.need<std::string>("assetId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::create_variant(core, id, asset, name));
}

JsonAnswer rename_asset(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto asset = a.need<std::string>("assetId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::rename_asset(core, id, asset, name));
}

// The variant is named by its own id within the film, so the page needn't send the asset it
// belongs to.
JsonAnswer rename_variant(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto variant = a.need<std::string>("variantId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::rename_variant(core, id, variant, name));
}

// The whole list of variant ids arrives at once and goes on in the order received; it isn't sorted
// or compared with the asset's variants here.
JsonAnswer reorder_variants(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto asset = a.need<std::string>("assetId");
  auto order = a.need<std::vector<std::string>>("variantIds");
  if (!a) return a.refusal();
  return as_reply(api::reorder_variants(core, id, asset, order));
}

JsonAnswer delete_variant(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto variant = a.need<std::string>("variantId");
  if (!a) return a.refusal();
  return as_reply(api::delete_variant(core, id, variant));
}

// `variant` is the one optional argument: left out, it reaches the core as absent, and the other
// four are still required. The key is `variant`, not the `variantId` used by the other commands.
JsonAnswer mark_image(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto image = a.need<std::string>("imageId");
  auto folder = a.need<std::string>("folderId");
  auto name = a.need<std::string>("name");
  auto variant = a.maybe<std::string>("variant");
  if (!a) return a.refusal();
  return as_reply(api::mark_image(core, id, image, folder, name, variant));
}

// The variant comes before the image, both in the reads and in the call; swapped strings would
// still compile.
JsonAnswer replace_variant_image(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto variant = a.need<std::string>("variantId");
  auto image = a.need<std::string>("imageId");
  if (!a) return a.refusal();
  return as_reply(api::replace_variant_image(core, id, variant, image));
}

// Works from the variant's id, not from the id of the picture it holds.
JsonAnswer unmark(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto variant = a.need<std::string>("variantId");
  if (!a) return a.refusal();
  return as_reply(api::unmark(core, id, variant));
}

JsonAnswer list_assets(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::list_assets(core, id));
}

// The string is what the page's command is matched by, so renaming a function leaves the command's
// name as it was.
constexpr Handler rows[] = {
    {"create_kind", create_kind},
    {"create_asset", create_asset},
    {"create_variant", create_variant},
    {"rename_asset", rename_asset},
    {"rename_variant", rename_variant},
    {"reorder_variants", reorder_variants},
    {"delete_variant", delete_variant},
    {"mark_image", mark_image},
    {"replace_variant_image", replace_variant_image},
    {"unmark", unmark},
    {"list_assets", list_assets},
};

}  // namespace
}  // namespace library_room

// The span views a static array and takes its length from it, so a new row needs no count changed.
const std::span<const Handler> library_handlers = library_room::rows;

}  // namespace quorvella_app::commands
