// Bringing this computer's films into the account: the question, its answer, one film, the film
// the window shows and another try after a failure. Each runs on the pool under "you"; opening a
// film may hold its worker while a fork of the film ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/bring.hpp"
#include "core/bring/ask.hpp"

namespace quorvella_app::commands {

namespace bring_room {
namespace {

namespace outcome = quorvella_base::outcome;

JsonAnswer bring_ask(Args&, const api::Core& core) {
  auto ask = api::bring_ask(core);
  if (!ask) return outcome::failure(ask.error());
  return outcome::success(quorvella_core::bring::to_json(ask.value()));
}

JsonAnswer bring_answer(Args& a, const api::Core& core) {
  auto yes = a.need<bool>("yes");
  if (!a) return a.refusal();
  return as_reply(api::bring_answer(core, yes));
}

JsonAnswer bring_one(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::bring_one(core, project));
}

// A task only for the shell's bound on the wait; the work is the pool's, as for the others.
asio::awaitable<JsonAnswer> bring_opened(Args& a, Ctx& ctx) {
  auto project = a.maybe<std::string>("projectId");
  if (!a) co_return a.refusal();
  const std::chrono::milliseconds limit = ctx.services.fork_wait;
  std::function<JsonAnswer(const api::Core&)> body = [project, limit](const api::Core& core) {
    return as_reply(api::bring_opened(core, project, limit));
  };
  co_return co_await blocking(ctx, std::move(body));
}

JsonAnswer bring_retry(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::bring_retry(core, project));
}

constexpr Handler rows[] = {
    {"bring_ask", bring_ask},
    {"bring_answer", bring_answer},
    {"bring_one", bring_one},
    {"bring_opened", nullptr, bring_opened},
    {"bring_retry", bring_retry},
};

}  // namespace
}  // namespace bring_room

const std::span<const Handler> bring_handlers = bring_room::rows;

}  // namespace quorvella_app::commands
