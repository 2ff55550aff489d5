// The home screen's film commands: the cards and the list, making, renaming and deleting a film,
// the caller's access, and showing a film's folder with the system's "open".

#include "app/commands/command.hpp"
#include "app/platform/opener.hpp"
#include "core/api/films.hpp"
#include "core/api/sentence.hpp"
#include "core/repo/projects.hpp"

namespace quorvella_app::commands {

namespace films_room {
namespace {

namespace outcome = quorvella_base::outcome;

// Reads nothing from the page, so there is no argument check and the reply is whatever as_reply
// makes of the core's answer.
JsonAnswer project_cards(Args&, const api::Core& core) { return as_reply(api::project_cards(core)); }

JsonAnswer list_projects(Args&, const api::Core& core) { return as_reply(api::list_projects(core)); }

// The name is read before `a` is tested: with `name` unusable, the refusal goes back and no film
// is made.
JsonAnswer create_project(Args& a, const api::Core& core) {
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::create_project(core, name));
}

// Both reads come before the one test, so the core gets the id and the new name together or isn't
// called.
JsonAnswer rename_project(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::rename_project(core, id, name));
}

JsonAnswer delete_project(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::delete_project(core, id));
}

JsonAnswer project_access(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::project_access(core, id));
}

// Runs as a coroutine because the lookup and the open are handed to blocking() and awaited.
asio::awaitable<JsonAnswer> show_project_in_finder(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  std::shared_ptr<platform::Opener> opener = ctx.services.opener;
  // The body owns its id and shares the opener, so neither depends on this frame's locals.
  std::function<JsonAnswer(const api::Core&)> body = [id = std::move(id), opener](const api::Core& core) -> JsonAnswer {
    auto film = quorvella_core::repo::projects::get_project(core.db, id);
    // The film is looked up before the opener is checked, so an unknown id is reported as such
    // even with no opener. A repo error needs sentence_for; the opener's own error is already used
    // as the sentence.
    if (!film) return outcome::failure(api::Sentence{api::sentence_for(film.error())});
    if (!opener) return outcome::failure(api::Sentence{std::string(went_wrong)});
    auto opened = opener->open(film.value().dir);
    if (!opened) return outcome::failure(api::Sentence{opened.error()});
    return outcome::success(boost::json::value(nullptr));
  };
  co_return co_await blocking(ctx, std::move(body));
}

// A plain handler sits in the second place; a coroutine goes third, with nullptr before it.
constexpr Handler rows[] = {
    {"project_cards", project_cards},
    {"list_projects", list_projects},
    {"create_project", create_project},
    {"rename_project", rename_project},
    {"delete_project", delete_project},
    {"project_access", project_access},
    {"show_project_in_finder", nullptr, show_project_in_finder},
};

}  // namespace
}  // namespace films_room

const std::span<const Handler> films_handlers = films_room::rows;

}  // namespace quorvella_app::commands
