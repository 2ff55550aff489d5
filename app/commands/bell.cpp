// The bell: its entries, marking them read (some, all, or one thread's) and the system banner of
// a new mention, which a tap turns back into the bell opened at that entry.

#include <spdlog/spdlog.h>

#include "app/commands/command.hpp"
#include "app/platform/shell.hpp"
#include "base/json.hpp"
#include "core/api/canvas.hpp"

namespace quorvella_app::commands {

namespace bell_room {
namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;
using Ids = std::vector<std::string>;

JsonAnswer notifications(Args&, const api::Core& core) { return as_reply(api::notifications(core)); }

// None: every unread one; an empty list marks nothing.
JsonAnswer notifications_read(Args& a, const api::Core& core) {
  auto ids = a.maybe<Ids>("ids");
  if (!a) return a.refusal();
  return as_reply(api::notifications_read(core, ids));
}

JsonAnswer thread_opened(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto thread = a.need<std::string>("threadId");
  if (!a) return a.refusal();
  return as_reply(api::thread_opened(core, project, thread));
}

// The core's answer on the pool, then the banner from this worker: the pair is shown once, and a
// banner that can't be shown only costs the banner.
asio::awaitable<JsonAnswer> notification_banner(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("id");
  if (!a) co_return a.refusal();
  std::function<JsonAnswer(const api::Core&)> body = [id](const api::Core& core) -> JsonAnswer {
    auto banner = api::notification_banner(core, id);
    if (!banner) return outcome::failure(banner.error());
    if (!banner.value()) return outcome::success(json::value(nullptr));
    return outcome::success(json::value(json::array{banner.value()->first, banner.value()->second}));
  };
  JsonAnswer pair = co_await blocking(ctx, std::move(body));
  if (!pair || !pair.value().is_array()) co_return pair;
  const json::array& texts = pair.value().get_array();
  if (ctx.services.notify) {
    ctx.services.notify(platform::Notification{std::string(texts.at(0).get_string()), std::string(texts.at(1).get_string()),
                                               quorvella_base::json::write(json::object{{"bell_line", id}})});
  } else {
    spdlog::warn("bell: the computer notification wasn't shown: {}", "no notification service");
  }
  co_return pair;
}

constexpr Handler rows[] = {
    {"notifications", notifications},
    {"notifications_read", notifications_read},
    {"thread_opened", thread_opened},
    {"notification_banner", nullptr, notification_banner},
};

}  // namespace
}  // namespace bell_room

const std::span<const Handler> bell_handlers = bell_room::rows;

}  // namespace quorvella_app::commands
