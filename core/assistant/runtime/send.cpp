// Sending a turn: the refusals, the session, the context, "anchor", the journal and the message,
// the scope, "execute", and the watchdog that ends a turn whose model went silent.
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "base/unicode.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/hub/events.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;
using quorvella_core::runtime::spawn_blocking;

constexpr std::string_view answering = "The assistant is answering. Press Stop to interrupt.";

bool empty_turn(const UserTurn& t) {
  return quorvella_base::unicode::trim(t.text).empty() && t.uploads.empty() && !t.batch_run && t.images.empty() &&
         !t.focus_image && t.files.empty() && t.videos.empty();
}

asio::awaitable<void> watch(AssistantRuntime a, std::shared_ptr<Session> s, std::string turn) {
  using namespace std::chrono_literals;
  const auto limit = a.config().stall_limit;
  const auto every = std::min<std::chrono::milliseconds>(limit, 250ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    // A later turn of the session has a watchdog of its own.
    if (!s->busy.load() || *s->current_turn.locked() != turn) co_return;
    if (a.host().tool_running(s->chat_id)) {
      s->touch();
      continue;
    }
    if (monotonic_now() - *s->last_activity.locked() > limit) {
      s->stalled = true;
      co_await a.host().terminate_generation(s->generation);
      co_await a.end_turn_async(s, TurnOutcome::error("no output", ErrorClass::stuck));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> AssistantRuntime::send(std::string chat, UserTurn turn) {
  co_return co_await send_inner(chat, std::move(turn), std::nullopt, true);
}

asio::awaitable<Result<void>> AssistantRuntime::send_inner(std::string chat, UserTurn turn,
                                                           std::optional<std::vector<std::string>> retry_effects,
                                                           bool new_message) {
  auto read = [&] { return repo::chats::get_chat(s_->db, chat); };
  Result<repo::chats::Chat> found = co_await store::blocking(s_->rt->blocking(), read);
  if (!found) co_return found.error();
  const std::string project = found.value().project_id;
  if (empty_turn(turn)) co_return Error::rejected("empty message");
  if (is_streaming(chat)) co_return Error::rejected(std::string(answering));
  if (!s_->sending.locked()->insert(chat).second) co_return Error::rejected(std::string(answering));
  Sending guard(chat, std::shared_ptr<locks::Locked<std::unordered_set<std::string>>>(s_, &s_->sending));

  emit_state(project, chat, "starting");
  Result<void> sent = co_await prepare_and_send(project, chat, found.value().kind, std::move(turn),
                                                std::move(retry_effects), new_message);
  if (!sent && !is_streaming(chat)) emit_state(project, chat, "idle");
  co_return sent;
}

asio::awaitable<Result<void>> AssistantRuntime::prepare_and_send(std::string project, std::string chat,
                                                                 std::string kind, UserTurn turn,
                                                                 std::optional<std::vector<std::string>> retry_effects,
                                                                 bool new_message) {
  auto& pool = s_->rt->blocking();
  auto budget = [&] { return check_api_budget(); };
  if (Result<void> ok = co_await store::blocking(pool, budget); !ok) co_return ok.error();

  Result<std::shared_ptr<Session>> opened = co_await session(chat);
  if (!opened) co_return opened.error();
  std::shared_ptr<Session> s = std::move(opened).value();

  TurnAsk ask{project, chat, kind, s->first_turn.load(), std::nullopt, turn, retry_effects};
  if (!ask.first_turn) ask.known_brief_hash = *s->brief_hash.locked();
  Result<TurnInputs> built = co_await turn_inputs(std::move(ask));
  if (!built) co_return built.error();
  TurnInputs& inputs = built.value();

  Result<value> anchored = co_await s_->host.request("anchor", object{{"chatId", chat}});
  if (!anchored) co_return anchored.error();
  const object* reply = anchored.value().if_object();
  const value* file_at = reply ? reply->if_contains("sessionFile") : nullptr;
  if (file_at == nullptr || !file_at->is_string()) co_return Error::other("Agent session file missing");
  const std::string session_file(file_at->get_string());
  std::optional<std::string> anchor;
  if (const value* a = reply->if_contains("anchor"); a && a->is_string()) anchor = std::string(a->get_string());

  std::optional<value> message;
  if (new_message) message = value(object{{"attachments", inputs.attachments}, {"text", turn.text}});

  auto journal = [&]() -> Result<repo::agent::PreparedTurn> {
    std::optional<std::string> root;
    if (retry_effects) {
      BOOST_OUTCOME_TRY(auto context, repo::agent::latest_agent_retry_context(s_->db, chat));
      if (context) root = std::move(context->root);
    }
    return repo::agent::prepare_agent_turn(s_->db, chat, message, session_file, anchor, inputs.notes, turn.screen,
                                           root);
  };
  Result<repo::agent::PreparedTurn> prepared = co_await store::blocking(pool, journal);
  if (!prepared) co_return prepared.error();
  const std::string turn_id = prepared.value().turn_id;
  if (prepared.value().message_id) {
    s_->hub.send(hub::events::MessageAdded{project, chat, *prepared.value().message_id});
    s_->hub.send(hub::events::ChatsChanged{project});
    s_->last_turns.locked()->insert_or_assign(chat, turn);
  }

  s->reset_for_turn(turn_id);
  if (Result<void> bound = s_->host.begin_turn(chat, turn_id, retry_effects.has_value(), turn.focus_image); !bound) {
    co_return bound.error();
  }
  s->busy = true;
  s->touch();

  auto start = [&] { return repo::agent::agent_turn_started(s_->db, turn_id, inputs.notes); };
  if (Result<void> started = co_await store::blocking(pool, start); !started) {
    co_await end_turn_async(
        s, TurnOutcome::error("Could not save the assistant turn before sending: " + started.error().to_string(),
                              ErrorClass::crashed));
    co_return success();
  }

  object params{{"chatId", chat}, {"pdfs", std::move(inputs.pdfs)}, {"turnContext", std::move(inputs.context)},
                {"turnId", turn_id}};
  Result<value> executed = co_await s_->host.request("execute", std::move(params));
  if (executed) {
    s->first_turn = false;
    if (inputs.brief_hash) *s->brief_hash.locked() = inputs.brief_hash;
    auto log = [&] {
      repo::settings::log_event(s_->db, project, "turn_started", std::nullopt,
                                object{{"retry", retry_effects.has_value()}});
    };
    co_await spawn_blocking(pool, log);
    emit_state(project, chat, "streaming");
    spawn_watchdog(s);
    co_return success();
  }

  const std::string failure = executed.error().to_string();
  auto restore = [&] {
    if (auto back = repo::agent::restore_agent_notes(s_->db, inputs.notes); !back) {
      spdlog::error("couldn't restore notes after agent send failed: {}", back.error());
    }
  };
  co_await spawn_blocking(pool, restore);
  co_await end_turn_async(s, TurnOutcome::error(failure, ErrorClass::crashed));
  co_await s_->host.terminate_generation(s->generation);
  co_return success();
}

void AssistantRuntime::spawn_watchdog(std::shared_ptr<Session> s) {
  std::string turn = s->current_turn.locked()->value_or("");
  asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, watch(*this, std::move(s), std::move(turn))),
                 asio::detached);
}

std::optional<UserTurn> AssistantRuntime::last_turn(std::string_view chat) const {
  auto turns = s_->last_turns.locked();
  auto it = turns->find(std::string(chat));
  if (it == turns->end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvella_core::assistant::runtime
