// A film's documents (listing, adding from paths or dropped bytes, renaming, removing, keeping
// and opening one in its application) and its Brief.

#include "app/commands/command.hpp"
#include "app/platform/opener.hpp"
#include "core/api/brief.hpp"
#include "core/api/files.hpp"

namespace quorvella_app::commands {

namespace documents_room {
namespace {

namespace outcome = quorvella_base::outcome;

JsonAnswer list_files(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  // After a failed read `id` is an empty string, so the core must not be asked before this check.
  if (!a) return a.refusal();
  return as_reply(api::list_files(core, id));
}

// A task rather than a body, because the core's operation is itself awaited and is given the
// blocking pool to work with.
asio::awaitable<JsonAnswer> add_files(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  auto paths = a.need<std::vector<std::string>>("paths");
  auto in_project = a.need<bool>("inProject");
  if (!a) co_return a.refusal();
  // ctx.core is used without a check, so this command's row must ask for Shared::core; run() then
  // turns the call away before the task starts if there is none.
  co_return as_reply(
      co_await api::add_files(*ctx.core, ctx.runtime.blocking(), std::move(id), std::move(paths), in_project));
}

asio::awaitable<JsonAnswer> add_file_bytes(Args& a, Ctx& ctx) {
  // The payload is bytes with headers, so there are no keys to read. A JSON payload gives
  // `expected file bytes`, and the check is on this answer because raw() leaves the Args' own
  // failure alone.
  auto request = a.raw();
  if (!request) co_return outcome::failure(std::move(request).error());
  co_return as_reply(co_await api::add_file_bytes(*ctx.core, ctx.runtime.blocking(), std::move(request).value()));
}

JsonAnswer rename_file(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto file = a.need<std::string>("fileId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::rename_file(core, id, file, name));
}

JsonAnswer delete_file(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto file = a.need<std::string>("fileId");
  if (!a) return a.refusal();
  return as_reply(api::delete_file(core, id, file));
}

JsonAnswer keep_file(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto file = a.need<std::string>("fileId");
  if (!a) return a.refusal();
  return as_reply(api::keep_file(core, id, file));
}

// Bringing the file here may hold this pool thread for up to a minute; the application it opens
// in is not waited for.
asio::awaitable<JsonAnswer> open_file(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  auto file = a.need<std::string>("fileId");
  if (!a) co_return a.refusal();
  std::shared_ptr<platform::Opener> opener = ctx.services.opener;
  // The ids and the opener are captured by value, so the body needs nothing from this frame when
  // it runs on the pool thread.
  std::function<JsonAnswer(const api::Core&)> body = [id = std::move(id), file = std::move(file),
                                                      opener](const api::Core& core) -> JsonAnswer {
    auto path = api::file_path(core, id, file);
    // A file the core can't give a path for ends here with the core's own sentence, and nothing is
    // opened.
    if (!path) return outcome::failure(path.error());
    // Comes after the path lookup, so without an opener the file may already have been brought
    // here when the general failure is answered.
    if (!opener) return outcome::failure(api::Sentence{std::string(went_wrong)});
    auto opened = opener->open(path.value());
    // The opener's error text goes to the page as it is.
    if (!opened) return outcome::failure(api::Sentence{opened.error()});
    return outcome::success(boost::json::value(nullptr));
  };
  // blocking() supplies the core and the origin `you`, and turns a throw from the body into the
  // general failure.
  co_return co_await blocking(ctx, std::move(body));
}

JsonAnswer get_brief(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::get_brief(core, id));
}

JsonAnswer save_brief(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto text = a.need<std::string>("text");
  // No hash, by a missing key or null, is passed on as none; the core decides what that means for
  // the save.
  auto loaded = a.maybe<std::string>("loadedHash");
  if (!a) return a.refusal();
  return as_reply(api::save_brief(core, id, text, loaded));
}

JsonAnswer undo_brief(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::undo_brief(core, id));
}

JsonAnswer draft_brief(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::draft_brief(core, id));
}

// The second place is the body and the third the task, so the rows with nullptr run as tasks and
// the others as pool jobs. A function in the wrong place doesn't compile, as the two signatures
// differ.
constexpr Handler rows[] = {
    {"list_files", list_files},
    {"add_files", nullptr, add_files},
    {"add_file_bytes", nullptr, add_file_bytes},
    {"rename_file", rename_file},
    {"delete_file", delete_file},
    {"keep_file", keep_file},
    {"open_file", nullptr, open_file},
    {"get_brief", get_brief},
    {"save_brief", save_brief},
    {"undo_brief", undo_brief},
    {"draft_brief", draft_brief},
};

}  // namespace
}  // namespace documents_room

// Points into rows, which has static storage, so the span stays valid for the whole run.
const std::span<const Handler> documents_handlers = documents_room::rows;

}  // namespace quorvella_app::commands
