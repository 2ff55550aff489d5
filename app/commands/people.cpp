// A film's members and people, and the search for people: each asks the server through the sync
// engine and is awaited under "you". The e-mail address and the role go out as the page gave them.

#include <string>

#include "app/commands/command.hpp"
#include "core/api/people.hpp"

namespace quorvella_app::commands {

namespace {

// Every task is named before it is awaited: g++ 12 destroys twice a temporary that owns memory
// in a coroutine's statement.
// A members list is moved into the reply, not copied: it may hold hundreds of records.
JsonAnswer moved(api::Answer<boost::json::value> got) {
  if (!got) return quorvella_base::outcome::failure(got.error());
  return quorvella_base::outcome::success(std::move(got).value());
}

asio::awaitable<JsonAnswer> project_members(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  auto task = api::project_members(*ctx.core, std::move(project));
  co_return moved(co_await std::move(task));
}

asio::awaitable<JsonAnswer> invite_member(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  auto task = api::invite_member(*ctx.core, std::move(project), std::move(email), std::move(role));
  co_return as_reply(co_await std::move(task));
}

asio::awaitable<JsonAnswer> set_member_role(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  auto task = api::set_member_role(*ctx.core, std::move(project), std::move(email), std::move(role));
  co_return as_reply(co_await std::move(task));
}

asio::awaitable<JsonAnswer> remove_member(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  if (!a) co_return a.refusal();
  auto task = api::remove_member(*ctx.core, std::move(project), std::move(email));
  co_return as_reply(co_await std::move(task));
}

asio::awaitable<JsonAnswer> leave_film(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  auto task = api::leave_film(*ctx.core, std::move(project));
  co_return as_reply(co_await std::move(task));
}

asio::awaitable<JsonAnswer> film_people(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  auto task = api::film_people(*ctx.core, std::move(project));
  co_return as_reply(co_await std::move(task));
}

asio::awaitable<JsonAnswer> people_search(Args& a, Ctx& ctx) {
  auto query = a.need<std::string>("q");
  if (!a) co_return a.refusal();
  auto task = api::people_search(*ctx.core, std::move(query));
  co_return as_reply(co_await std::move(task));
}

constexpr Handler rows[] = {
    {"project_members", nullptr, project_members},
    {"invite_member", nullptr, invite_member},
    {"set_member_role", nullptr, set_member_role},
    {"remove_member", nullptr, remove_member},
    {"leave_film", nullptr, leave_film},
    {"film_people", nullptr, film_people},
    {"people_search", nullptr, people_search},
};

}  // namespace

const std::span<const Handler> people_handlers = rows;

}  // namespace quorvella_app::commands
