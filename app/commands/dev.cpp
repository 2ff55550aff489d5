// The developer and performance commands. The report commands keep nothing in this build and
// say so; the developer tools act only in a core built with its developer flag on (never the
// program's) and otherwise answer their fixed refusal, with nothing done.

#include <cstdint>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/development.hpp"

namespace quorvella_app::commands {

namespace dev_room {
namespace {

namespace outcome = quorvella_base::outcome;

// The arguments are read all the same: a malformed call hears its decoding error.
asio::awaitable<JsonAnswer> save_bug_report(Args& a, Ctx&) {
  (void)a.need<boost::json::value>("report");
  if (!a) co_return a.refusal();
  co_return outcome::failure(api::Sentence{std::string("Bug reports are in dev builds only")});
}

asio::awaitable<JsonAnswer> save_perf_report(Args& a, Ctx&) {
  (void)a.need<std::string>("name");
  (void)a.need<boost::json::value>("report");
  (void)a.maybe<bool>("quit");
  if (!a) co_return a.refusal();
  co_return outcome::failure(api::Sentence{std::string("Perf reports are in dev builds only")});
}

asio::awaitable<JsonAnswer> perf_autorun(Args&, Ctx&) { co_return outcome::success(boost::json::value(nullptr)); }

JsonAnswer dev_event_burst(Args& a, const api::Core& core) {
  auto n = a.maybe<std::uint32_t>("n");
  if (!a) return a.refusal();
  return as_reply(api::dev_event_burst(core, n));
}

asio::awaitable<JsonAnswer> dev_sync_net(Args& a, Ctx& ctx) {
  auto mode = a.need<std::string>("mode");
  if (!a) co_return a.refusal();
  co_return as_reply(api::dev_sync_net(*ctx.core, mode));
}

JsonAnswer dev_account_project(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::dev_account_project(core, project));
}

constexpr Handler rows[] = {
    {"save_bug_report", nullptr, save_bug_report},
    {"save_perf_report", nullptr, save_perf_report},
    {"perf_autorun", nullptr, perf_autorun},
    {"dev_event_burst", dev_event_burst},
    {"dev_sync_net", nullptr, dev_sync_net},
    {"dev_account_project", dev_account_project},
};

}  // namespace
}  // namespace dev_room

const std::span<const Handler> dev_handlers = dev_room::rows;

}  // namespace quorvella_app::commands
