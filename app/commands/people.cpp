// A film's members and people, and the search for people: each asks the server through the sync
// engine and is awaited under "you". The e-mail address and the role go out as the page gave them.

#include <string>

#include "app/commands/command.hpp"
#include "core/api/people.hpp"

namespace quorvella_app::commands {

namespace people_room {
namespace {

// A members list is moved into the reply, not copied: it may hold hundreds of records.
JsonAnswer moved(api::Answer<boost::json::value> got) {
  if (!got) return quorvella_base::outcome::failure(got.error());
  return quorvella_base::outcome::success(std::move(got).value());
}

asio::awaitable<JsonAnswer> project_members(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  co_return moved(co_await api::project_members(*ctx.core, std::move(project)));
}

asio::awaitable<JsonAnswer> invite_member(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::invite_member(*ctx.core, std::move(project), std::move(email), std::move(role)));
}

asio::awaitable<JsonAnswer> set_member_role(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::set_member_role(*ctx.core, std::move(project), std::move(email), std::move(role)));
}

asio::awaitable<JsonAnswer> remove_member(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto email = a.need<std::string>("email");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::remove_member(*ctx.core, std::move(project), std::move(email)));
}

asio::awaitable<JsonAnswer> leave_film(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::leave_film(*ctx.core, std::move(project)));
}

asio::awaitable<JsonAnswer> film_people(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::film_people(*ctx.core, std::move(project)));
}

asio::awaitable<JsonAnswer> people_search(Args& a, Ctx& ctx) {
  auto query = a.need<std::string>("q");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::people_search(*ctx.core, std::move(query)));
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
}  // namespace people_room

const std::span<const Handler> people_handlers = people_room::rows;

}  // namespace quorvella_app::commands
