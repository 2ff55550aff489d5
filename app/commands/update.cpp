// The self-update's two commands: whether a version waits for a restart, and a look on demand
// that restarts into a version in place.

#include <spdlog/spdlog.h>

#include "app/commands/command.hpp"
#include "app/platform/state.hpp"
#include "app/update/updates.hpp"

namespace quorvella_app::commands {

namespace update_room {
namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

// The dispatcher fetched it for "update_state" already; "update_now" names no shared object.
std::shared_ptr<update::Updates> updates_of(const Ctx& ctx) {
  return ctx.state != nullptr ? ctx.state->get<update::Updates>() : nullptr;
}

asio::awaitable<JsonAnswer> update_state(Args&, Ctx& ctx) {
  std::shared_ptr<update::Updates> updates = updates_of(ctx);
  if (!updates) co_return outcome::failure(api::Sentence{std::string(went_wrong)});
  std::optional<std::string> waiting = updates->ready();
  co_return outcome::success(waiting ? json::value(*waiting) : json::value(nullptr));
}

asio::awaitable<JsonAnswer> update_now(Args&, Ctx& ctx) {
  std::shared_ptr<update::Updates> updates = updates_of(ctx);
  if (!updates) {
    // Made first thing in the set-up: a program without it is broken.
    spdlog::error("update: asked before the updater started");
    co_return outcome::failure(api::Sentence{std::string(went_wrong)});
  }
  auto got = co_await update::now(std::move(updates));
  if (!got) co_return outcome::failure(api::Sentence{got.error()});
  co_return outcome::success(json::value(got.value()));
}

constexpr Handler rows[] = {
    {"update_state", nullptr, update_state},
    {"update_now", nullptr, update_now},
};

}  // namespace
}  // namespace update_room

const std::span<const Handler> update_handlers = update_room::rows;

}  // namespace quorvella_app::commands
