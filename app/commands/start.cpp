#include "app/commands/start.hpp"

#include <boost/json.hpp>

#include "app/state/keychain.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

json::value workspaces() {
  return json::object{{"on", false},
                      {"list", json::array{}},
                      {"current", nullptr},
                      {"shared", json::object{{"count", 0}, {"owner", nullptr}}},
                      {"can_create", false}};
}

json::value sync_status() { return json::object{{"state", "saved"}, {"pending", 0}, {"projects", json::array{}}}; }

json::value media_here() { return false; }

json::value bring_ask() { return json::object{{"count", 0}, {"ask", false}}; }

json::value bring_opened() { return nullptr; }

Answer bring_answer(bool yes) {
  if (yes) return outcome::failure(std::string(sign_in_first));
  return outcome::success(json::value(0));
}

Answer bring_one() { return outcome::failure(std::string(sign_in_first)); }

Answer bring_retry() { return outcome::failure(std::string(sign_in_first)); }

json::value keychain_status() { return state::KEYCHAIN_REFUSED.load() ? "refused" : "ok"; }

}  // namespace quorvella_app::commands

// The start-up commands as rows of the table.

#include "app/commands/command.hpp"
#include "app/startup/quit.hpp"
#include "core/api/canvas.hpp"

namespace quorvella_app::commands {

namespace {

using Read = json::value (*)();

template <Read read>
asio::awaitable<Reply> worker(Args&, Ctx&) {
  co_return outcome::success(read());
}

template <Read read>
Reply body(Args&, const api::Core&) {
  return outcome::success(read());
}

asio::awaitable<Reply> flushed(Args&, Ctx& ctx) {
  if (FLUSHING.load() && ctx.services.exit) ctx.services.exit(0);
  co_return outcome::success(json::value(nullptr));
}

Reply bring_answer_row(Args& a, const api::Core&) {
  auto yes = a.need<bool>("yes");
  if (!a) return a.refusal();
  return bring_answer(yes);
}

Reply bring_opened_row(Args& a, const api::Core&) {
  auto film = a.maybe<std::string>("projectId");
  if (!a) return a.refusal();
  return outcome::success(bring_opened());
}

Reply bring_one_row(Args& a, const api::Core&) {
  auto film = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return bring_one();
}

Reply bring_retry_row(Args& a, const api::Core&) {
  auto film = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return bring_retry();
}

constexpr Handler rows[] = {
    {"workspaces", body<workspaces>},
    {"sync_status", nullptr, worker<sync_status>},
    {"keychain_status", nullptr, worker<keychain_status>},
    {"flushed", nullptr, flushed},
    {"bring_ask", body<bring_ask>},
    {"bring_answer", bring_answer_row},
    {"bring_opened", bring_opened_row},
    {"bring_one", bring_one_row},
    {"bring_retry", bring_retry_row},
};

}  // namespace

const std::span<const Handler> start_handlers = rows;

}  // namespace quorvella_app::commands
