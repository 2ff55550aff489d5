// Chat titles: a small model names a chat from its first exchange, once the assistant answered.
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/assistant/title/clean.hpp"
#include "core/hub/events.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;
using quorvella_core::runtime::spawn_blocking;

// Reads a token count leniently: no usage object, a missing key, a fraction or a value above
// INT64_MAX all give 0, so a strange reply cannot stop the usage from being recorded.
std::int64_t count_of(const object* usage, std::string_view key) {
  const value* v = usage ? usage->if_contains(key) : nullptr;
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return 0;
}

asio::awaitable<void> title_task(AssistantRuntime rt, AssistantRuntime::State* s, std::string chat);

}  // namespace

void AssistantRuntime::name_chat(std::string_view chat) {
  // The insertion is both test and claim: if the chat is already in the set, a naming task is
  // under way and this call does nothing.
  if (!s_->titling.locked()->insert(std::string(chat)).second) return;
  // The task is detached, so the caller does not wait for it. It receives a copy of this object,
  // which shares the state and keeps the raw state pointer valid while the task runs.
  asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, title_task(*this, s_.get(), std::string(chat))),
                 asio::detached);
}

namespace {

asio::awaitable<void> title_task(AssistantRuntime rt, AssistantRuntime::State* s, std::string chat) {
  Result<std::optional<std::string>> named = co_await rt.name_chat_inner(chat);
  // Released before the result is examined, so the chat can be tried again after a later turn
  // whether this attempt failed or not.
  s->titling.locked()->erase(chat);
  if (!named) {
    spdlog::warn("couldn't name chat {}: {}", chat, named.error());
    co_return;
  }
  // No title was stored, so listeners have nothing to reload.
  if (!named.value()) co_return;
  auto read = co_await spawn_blocking(s->rt->blocking(), [&] { return repo::chats::get_chat(s->db, chat); });
  if (read) s->hub.send(hub::events::ChatsChanged{read.value().project_id});
}

}  // namespace

// Returns the title if one was stored, an empty optional if there was nothing to do or nothing
// usable came back, and an error if a step failed.
asio::awaitable<Result<std::optional<std::string>>> AssistantRuntime::name_chat_inner(std::string chat) {
  auto& pool = s_->rt->blocking();
  struct Ask {
    std::string asked;
    std::string answered;
    DefaultModel model;
    std::string small;
  };
  // The checks that may end quietly come first. A chat already titled, or one without a complete
  // exchange, therefore never fails over the budget or a missing model.
  BOOST_OUTCOME_CO_TRY(auto ask, co_await spawn_blocking(pool, [&]() -> Result<std::optional<Ask>> {
    BOOST_OUTCOME_TRY(auto kind, s_->db.read()->query_optional<std::string>(
                                     "SELECT title_kind FROM live_conversations WHERE id = ?1", chat));
    if (!kind) return Error::not_found("chat " + chat);
    if (*kind == "ai" || *kind == "user") return std::optional<Ask>{};
    BOOST_OUTCOME_TRY(auto exchange, repo::chats::first_exchange(s_->db, chat));
    if (!exchange) return std::optional<Ask>{};
    BOOST_OUTCOME_TRY(check_api_budget());
    BOOST_OUTCOME_TRY(auto model, default_model());
    // The small model comes from the default model's provider, so the same key serves for both.
    auto small = small_model(model.provider);
    if (!small) return Error::rejected("Choose a supported assistant provider");
    return std::optional<Ask>(Ask{exchange->first, exchange->second, std::move(model), std::string(*small)});
  }));
  if (!ask) co_return std::optional<std::string>{};

  object params{{"apiKey", ask->model.key.reveal()},
                {"job", object{{"answered", ask->answered}, {"asked", ask->asked}, {"kind", "title"}}},
                {"modelId", ask->small},
                {"provider", ask->model.provider},
                {"root", s_->config.sessions_root.string()},
                {"timeoutMs", 60000}};
  BOOST_OUTCOME_CO_TRY(auto reply, co_await s_->host.request("oneoff", std::move(params)));
  const object* o = reply.if_object();
  const value* text = o ? o->if_contains("text") : nullptr;
  const value* message = o ? o->if_contains("messageId") : nullptr;
  const value* usage_at = o ? o->if_contains("usage") : nullptr;
  const object* usage = usage_at ? usage_at->if_object() : nullptr;
  const value* usd_at = usage ? usage->if_contains("estimatedUsd") : nullptr;
  double usd = 0;
  // Accepts whole numbers and fractions alike; a missing estimate leaves the cost at 0.
  if (usd_at && usd_at->is_number()) usd = usd_at->to_number<double>();
  const std::string message_id = message && message->is_string() ? std::string(message->get_string()) : "unknown";
  const std::string answer = text && text->is_string() ? std::string(text->get_string()) : "";

  co_return co_await spawn_blocking(pool, [&]() -> Result<std::optional<std::string>> {
    // Recorded before the answer is judged, so the tokens spent are counted even when the cleaned
    // title turns out empty. If recording fails, no title is set.
    BOOST_OUTCOME_TRY(repo::agent::record_agent_usage(s_->db, ask->model.provider, ask->small, "title", chat,
                                                      message_id, count_of(usage, "input"), count_of(usage, "output"),
                                                      usd));
    const std::string title = title::clean(answer);
    if (title.empty()) return std::optional<std::string>{};
    // The title kind was read before the request to the host, so the write has its own say on
    // whether the title changes; a refusal ends like an empty answer, without an event.
    BOOST_OUTCOME_TRY(auto changed, repo::chats::set_auto_title(s_->db, chat, title));
    if (!changed) return std::optional<std::string>{};
    return std::optional<std::string>(title);
  });
}

}  // namespace quorvella_core::assistant::runtime
