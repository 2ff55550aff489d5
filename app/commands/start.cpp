/*
 * Answers the start-up commands that read no core, by wrapping a plain read in a coroutine or by
 * finishing a pending quit.
 */
#include "app/commands/start.hpp"

#include <boost/json.hpp>

#include "app/state/keychain.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

json::value keychain_status() { return state::KEYCHAIN_REFUSED.load() ? "refused" : "ok"; }

}  // namespace quorvella_app::commands

// The start-up commands as rows of the table.

#include "app/commands/command.hpp"
#include "app/startup/quit.hpp"
#include "core/api/canvas.hpp"

namespace quorvella_app::commands {

namespace start_room {
namespace {

using Read = json::value (*)();

// The function is a template argument, so each read gets its own coroutine with the signature a
// Handler's task needs.
template <Read read>
asio::awaitable<JsonAnswer> worker(Args&, Ctx&) {
  co_return outcome::success(read());
}

// Exit is called only while FLUSHING is set and an exit service exists; otherwise the page just
// gets null.
asio::awaitable<JsonAnswer> flushed(Args&, Ctx& ctx) {
  if (FLUSHING.load() && ctx.services.exit) ctx.services.exit(0);
  co_return outcome::success(json::value(nullptr));
}

// Both rows have the worker form, which rules out a plain body.
constexpr Handler rows[] = {
    {"keychain_status", nullptr, worker<keychain_status>},
    {"flushed", nullptr, flushed},
};

}  // namespace
}  // namespace start_room

const std::span<const Handler> start_handlers = start_room::rows;

}  // namespace quorvella_app::commands
