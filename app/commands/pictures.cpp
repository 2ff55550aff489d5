// A film's pictures and uploads: liking (and putting back the cards an unlike took off), hiding,
// moving, whether a size is here, adding pictures and uploads from paths or dropped bytes, and
// the lists of both.

#include "app/commands/command.hpp"
#include "core/api/pictures.hpp"
#include "core/api/uploads.hpp"
#include "core/canvas/model.hpp"

namespace quorvella_app::commands {

namespace pictures_room {
namespace {

namespace outcome = quorvella_base::outcome;
using Strings = std::vector<std::string>;

// `liked` states the wanted result and isn't a toggle, so sending the same request twice asks for
// the same state.
JsonAnswer set_liked(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto image = a.need<std::string>("imageId");
  auto liked = a.need<bool>("liked");
  if (!a) return a.refusal();
  return as_reply(api::set_liked(core, id, image, liked));
}

// The cards come from the page as full canvas nodes, not ids, so the core is given what it needs
// to put them back.
JsonAnswer restore_cards(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto image = a.need<std::string>("imageId");
  auto cards = a.need<std::vector<quorvella_core::canvas::model::CanvasNode>>("cards");
  if (!a) return a.refusal();
  return as_reply(api::restore_cards(core, id, image, cards));
}

// Takes a list, so one request covers many pictures; unhide_images has the same shape and undoes
// it.
JsonAnswer hide_images(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto images = a.need<Strings>("imageIds");
  if (!a) return a.refusal();
  return as_reply(api::hide_images(core, id, images));
}

JsonAnswer unhide_images(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto images = a.need<Strings>("imageIds");
  if (!a) return a.refusal();
  return as_reply(api::unhide_images(core, id, images));
}

// The target is read from `sceneId`, though the local is called `folder`.
JsonAnswer move_images(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto images = a.need<Strings>("imageIds");
  auto folder = a.need<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::move_images(core, id, images, folder));
}

// The core's answer is a bare value with no error to unwrap, so it is wrapped as a success
// directly. A refusal can still come from the arguments.
JsonAnswer media_here(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto hash = a.need<std::string>("hash");
  auto size = a.need<std::string>("size");
  if (!a) return a.refusal();
  return outcome::success(boost::json::value(api::media_here(core, id, hash, size)));
}

// The core gets the blocking executor along with the request. `sceneId` may be absent, but `paths`
// and `from` are required. Everything is moved in, so the locals must not be read after the call.
asio::awaitable<JsonAnswer> add_images(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  auto folder = a.maybe<std::string>("sceneId");
  auto paths = a.need<Strings>("paths");
  auto from = a.need<std::string>("from");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::add_images(*ctx.core, ctx.runtime.blocking(), std::move(id), std::move(folder),
                                              std::move(paths), std::move(from)));
}

// The request is taken whole through raw() rather than by named fields.
asio::awaitable<JsonAnswer> add_image_bytes(Args& a, Ctx& ctx) {
  auto request = a.raw();
  // raw() reports its own failure, so that error is returned in place of refusal().
  if (!request) co_return outcome::failure(std::move(request).error());
  co_return as_reply(co_await api::add_image_bytes(*ctx.core, ctx.runtime.blocking(), std::move(request).value()));
}

// A single path, unlike the list add_images takes, and a required `purpose`.
asio::awaitable<JsonAnswer> add_upload(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  auto path = a.need<std::string>("path");
  auto purpose = a.need<std::string>("purpose");
  if (!a) co_return a.refusal();
  co_return as_reply(
      co_await api::add_upload(*ctx.core, ctx.runtime.blocking(), std::move(id), std::move(path), std::move(purpose)));
}

// Follows add_image_bytes: the raw request is checked first, then moved to the core, which reads
// it.
asio::awaitable<JsonAnswer> add_upload_bytes(Args& a, Ctx& ctx) {
  auto request = a.raw();
  if (!request) co_return outcome::failure(std::move(request).error());
  co_return as_reply(co_await api::add_upload_bytes(*ctx.core, ctx.runtime.blocking(), std::move(request).value()));
}

JsonAnswer list_uploads(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::list_uploads(core, id));
}

// Reads the film's id alone, as list_uploads and film_references do; the three differ in the core
// function they call.
JsonAnswer list_added(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::list_added(core, id));
}

JsonAnswer film_references(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::film_references(core, id));
}

// The four commands that add pictures or uploads are coroutines, so they have nullptr in the
// second place; the others answer directly.
constexpr Handler rows[] = {
    {"set_liked", set_liked},
    {"restore_cards", restore_cards},
    {"hide_images", hide_images},
    {"unhide_images", unhide_images},
    {"move_images", move_images},
    {"media_here", media_here},
    {"add_images", nullptr, add_images},
    {"add_image_bytes", nullptr, add_image_bytes},
    {"add_upload", nullptr, add_upload},
    {"add_upload_bytes", nullptr, add_upload_bytes},
    {"list_uploads", list_uploads},
    {"list_added", list_added},
    {"film_references", film_references},
};

}  // namespace
}  // namespace pictures_room

// Gives the table a view of the rows, which stay in this file under their own namespace.
const std::span<const Handler> pictures_handlers = pictures_room::rows;

}  // namespace quorvella_app::commands
