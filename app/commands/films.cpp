// The home screen's film commands: the cards and the list, making, renaming and deleting a film,
// the caller's access, and showing a film's folder with the system's "open".

#include "app/commands/command.hpp"
#include "app/platform/opener.hpp"
#include "core/api/films.hpp"
#include "core/api/sentence.hpp"
#include "core/repo/projects.hpp"

namespace quorvella_app::commands {

namespace {

namespace outcome = quorvella_base::outcome;

Reply project_cards(Args&, const api::Core& core) { return as_reply(api::project_cards(core)); }

Reply list_projects(Args&, const api::Core& core) { return as_reply(api::list_projects(core)); }

Reply create_project(Args& a, const api::Core& core) {
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::create_project(core, name));
}

Reply rename_project(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto name = a.need<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::rename_project(core, id, name));
}

Reply delete_project(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::delete_project(core, id));
}

Reply project_access(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::project_access(core, id));
}

asio::awaitable<Reply> show_project_in_finder(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  std::shared_ptr<platform::Opener> opener = ctx.services.opener;
  // Named first: g++ 12 destroys twice a temporary that owns memory in a coroutine's statement.
  std::function<Reply(const api::Core&)> body = [id = std::move(id), opener](const api::Core& core) -> Reply {
    auto film = quorvella_core::repo::projects::get_project(core.db, id);
    if (!film) return outcome::failure(api::sentence_for(film.error()));
    if (!opener) return outcome::failure(std::string(went_wrong));
    auto opened = opener->open(film.value().dir);
    if (!opened) return outcome::failure(opened.error());
    return outcome::success(boost::json::value(nullptr));
  };
  auto task = blocking(ctx, std::move(body));
  co_return co_await std::move(task);
}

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

const std::span<const Handler> films_handlers = rows;

}  // namespace quorvella_app::commands
