// The models the composers may offer, whether prices are shown, and who makes pictures for an
// account: the person's own choice and the studio's routing.

#include "app/commands/command.hpp"
#include "core/api/generate.hpp"
#include "core/api/settings.hpp"
#include "gen/capabilities/model_row_json.hpp"

namespace quorvella_app::commands {

namespace models_room {
namespace {

namespace outcome = quorvella_base::outcome;

// The list has no failure to pass on, so it is turned to JSON and wrapped as a success here
// instead of going through as_reply.
JsonAnswer list_models(Args&, const api::Core& core) {
  return outcome::success(answer_json(api::list_models(core)));
}

// Awaits the core directly, without blocking(), and reads no arguments.
asio::awaitable<JsonAnswer> prices_shown(Args&, Ctx& ctx) { co_return as_reply(co_await api::prices_shown(*ctx.core)); }

asio::awaitable<JsonAnswer> routing_settings(Args&, Ctx& ctx) {
  co_return as_reply(co_await api::routing_settings(*ctx.core));
}

// `choice` is moved because this is its last use; the value itself isn't checked here.
asio::awaitable<JsonAnswer> set_routing_choice(Args& a, Ctx& ctx) {
  auto choice = a.need<std::string>("choice");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::set_routing_choice(*ctx.core, std::move(choice)));
}

// The patch is taken as raw JSON, so its fields aren't examined before the core gets them.
asio::awaitable<JsonAnswer> set_studio_routing(Args& a, Ctx& ctx) {
  auto patch = a.need<boost::json::value>("patch");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::set_studio_routing(*ctx.core, std::move(patch)));
}

// The four coroutines carry nullptr in the plain handler's place.
constexpr Handler rows[] = {
    {"list_models", list_models},
    {"prices_shown", nullptr, prices_shown},
    {"routing_settings", nullptr, routing_settings},
    {"set_routing_choice", nullptr, set_routing_choice},
    {"set_studio_routing", nullptr, set_studio_routing},
};

}  // namespace
}  // namespace models_room

const std::span<const Handler> models_handlers = models_room::rows;

}  // namespace quorvella_app::commands
