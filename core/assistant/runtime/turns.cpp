// Steps, notices and the assistant's state; the end of a turn and its error classes.
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/assistant/work/words.hpp"
#include "core/hub/events.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/work.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

// Takes the supervisor by value so that the coroutine holds its own copy; terminate_later returns
// before this has finished.
asio::awaitable<void> kill_generation(host::Supervisor host, std::uint64_t generation) {
  co_await host.terminate_generation(generation);
}

// Coarser than the error class and different from label(): a stuck turn is journalled as "crashed"
// while its label is "error", and a rate-limited turn is "error" in both.
std::string_view journal_state(const TurnOutcome& o) {
  switch (o.kind) {
    case TurnOutcome::Kind::done: return "done";
    case TurnOutcome::Kind::interrupted: return "interrupted";
    case TurnOutcome::Kind::error: break;
  }
  switch (o.error_class) {
    case ErrorClass::crashed:
    case ErrorClass::protocol:
    case ErrorClass::stuck: return "crashed";
    default: return "error";
  }
}

// Finishing may yield no step, in which case step() sends no event; adding yields a step or an
// error.
Result<std::optional<repo::work::Step>> write_step(const db::Db& db, std::string_view turn,
                                                   const repo::work::StepDescription& d, bool finish) {
  if (finish) return repo::work::finish_step(db, turn, d);
  BOOST_OUTCOME_TRY(auto added, repo::work::add_step(db, turn, d));
  return std::optional<repo::work::Step>(std::move(added));
}

}  // namespace

// These strings go into stored notices, the event log and hub events, so changing one affects
// whatever reads them.
std::string_view class_text(ErrorClass c) {
  switch (c) {
    case ErrorClass::usage_limit: return "usage_limit";
    case ErrorClass::rate_limited: return "rate_limited";
    case ErrorClass::auth_expired: return "auth_expired";
    case ErrorClass::crashed: return "crashed";
    case ErrorClass::protocol: return "protocol";
    case ErrorClass::stuck: return "stuck";
    case ErrorClass::other: break;
  }
  return "other";
}

std::string_view headline(ErrorClass c) {
  switch (c) {
    case ErrorClass::usage_limit: return "Assistant credit or usage limit reached";
    case ErrorClass::rate_limited: return "The model is busy right now";
    case ErrorClass::auth_expired: return "Assistant API key is missing or invalid. Open Settings \u2192 Assistant";
    case ErrorClass::crashed: return "The assistant stopped unexpectedly";
    case ErrorClass::protocol: return "The assistant sent something we couldn't read";
    case ErrorClass::stuck: return "The assistant stopped responding";
    case ErrorClass::other: break;
  }
  return "The assistant hit an error";
}

std::string_view TurnOutcome::label() const {
  switch (kind) {
    case Kind::done: return "done";
    case Kind::interrupted: return "interrupted";
    case Kind::error: break;
  }
  return "error";
}

// end_turn is an ordinary function and cannot await the host, so the termination is started here
// and left to run by itself.
void AssistantRuntime::terminate_later(std::uint64_t generation) const {
  asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, kill_generation(s_->host, generation)),
                 asio::detached);
}

// ---- steps, notices, state ----

void AssistantRuntime::step(Session& s, const StepRecord& r, bool finish) const {
  std::optional<repo::work::Step> written;
  std::string turn_id;
  {
    // Held from reading the turn id until the step is written. end_turn takes the same lock, so a
    // turn cannot be closed between the two.
    std::lock_guard writing(s.turn_writes);
    // Moves from a copy; the session keeps its turn id. A step that arrives after the turn has
    // ended finds none and is dropped.
    if (auto turn = *s.current_turn.locked()) {
      turn_id = std::move(*turn);
    } else {
      return;
    }
    const repo::work::StepDescription d{r.icon, r.title, r.state, r.tool_use_id, r.detail};
    Result<std::optional<repo::work::Step>> out = write_step(s_->db, turn_id, d, finish);
    if (!out) {
      spdlog::error("couldn't record an assistant step: {}", out.error());
      // Makes the next session() call for this chat end the host generation instead of reusing the
      // session, and makes on_host_exit report a failed save.
      s.save_failed = true;
      return;
    }
    written = std::move(out).value();
  }
  if (!written) return;
  // Sent after the write lock is released, and only for a step that is in the database.
  s_->hub.send(hub::events::AssistantStep{s.project_id, s.chat_id, turn_id, written->id, written->icon, written->title,
                                  written->detail, written->state});
}

// Stores the message first and announces it under its new id. If storing fails, the notice is
// dropped without an event.
void AssistantRuntime::notice(std::string_view project, std::string_view chat, const boost::json::value& content) const {
  auto id = repo::chats::add_message(s_->db, chat, "notice", content);
  if (!id) return;
  s_->hub.send(hub::events::MessageAdded{std::string(project), std::string(chat), std::move(id).value()});
}

void AssistantRuntime::emit_state(std::string_view project, std::string_view chat, std::string_view state) const {
  s_->hub.send(hub::events::AssistantState{std::string(project), std::string(chat), std::string(state)});
}

// ---- the end of a turn ----

void AssistantRuntime::end_turn(Session& s, TurnOutcome outcome) {
  // The exchange lets exactly one caller end a running turn. If the host exits while a normal
  // ending is under way, the second caller sees false and leaves.
  if (!s.busy.exchange(false)) return;
  std::string journal(journal_state(outcome));
  std::string turn_id;
  {
    std::lock_guard writing(s.turn_writes);
    {
      auto turn = s.current_turn.locked();
      if (!*turn) return;
      // Takes the id out of the session, so later steps no longer find a turn to write to.
      turn_id = std::move(**turn);
      turn->reset();
    }

    // Tool calls still marked as running get a final wording here. If they cannot be listed, the
    // list is treated as empty and the turn is still closed.
    if (outcome.kind != TurnOutcome::Kind::done) {
      auto running = repo::work::running_calls(s_->db, turn_id);
      const work::StepPhase phase =
          outcome.kind == TurnOutcome::Kind::interrupted ? work::StepPhase::stopped() : work::StepPhase::failed();
      for (const std::string& id : running ? running.value() : std::vector<std::string>{}) {
        std::optional<Session::OpenCall> call;
        {
          auto open = s.open_calls.locked();
          if (auto it = open->find(id); it != open->end()) call = it->second;
        }
        // Without the recorded tool and arguments no wording can be built, so this call is passed
        // over.
        if (!call) continue;
        const work::Words w = work::words(s_->db, s.project_id, call->tool, call->args, phase);
        (void)repo::work::finish_step(s_->db, turn_id, {w.icon, w.title, "failed", id, w.detail});
      }
    }

    // A turn that could not be closed must not be reported as done. Replacing the outcome makes
    // the rest of the function show an error and skip the title, and the journal is set to match.
    if (auto closed = repo::work::end_turn(s_->db, turn_id, outcome.kind != TurnOutcome::Kind::done); !closed) {
      spdlog::error("couldn't end agent work: {}", closed.error());
      outcome = TurnOutcome::error("Could not save the assistant turn. Try again after storage is available.",
                                   ErrorClass::other);
      journal = "crashed";
    }

    // Without a journal entry the normal ending is abandoned. The message goes straight to the hub
    // because notice() would need the same database, and the host generation is ended so that the
    // session is not carried on.
    if (auto stored = repo::agent::agent_turn_state(s_->db, turn_id, journal); !stored) {
      spdlog::error("couldn't end agent journal: {}", stored.error());
      s.save_failed = true;
      s_->host.end_turn(s.chat_id, turn_id);
      s_->hub.send(hub::events::Notice{s.project_id, "Could not save the assistant outcome. Check local storage, then reopen this chat."});
      emit_state(s.project_id, s.chat_id, "idle");
      terminate_later(s.generation);
      return;
    }
    // Comes after the journal write, still under the lock, so the host is released from the turn
    // once its outcome is stored.
    s_->host.end_turn(s.chat_id, turn_id);
  }

  const bool error = outcome.kind == TurnOutcome::Kind::error;
  if (error) {
    notice(s.project_id, s.chat_id,
           boost::json::object{{"class", class_text(outcome.error_class)},
                               {"detail", outcome.message},
                               {"headline", headline(outcome.error_class)},
                               {"kind", "turn_error"},
                               {"retry", true}});
  }
  boost::json::value cls = error ? boost::json::value(class_text(outcome.error_class)) : boost::json::value(nullptr);
  repo::settings::log_event(s_->db, s.project_id, "turn_ended", std::nullopt,
                            boost::json::object{{"class", cls}, {"outcome", outcome.label()}});
  // Only a completed turn leads to a title; the naming runs on its own and does not delay the
  // events below.
  if (outcome.kind == TurnOutcome::Kind::done) name_chat(s.chat_id);
  s_->hub.send(hub::events::TurnEnded{s.project_id, s.chat_id, std::string(outcome.label()),
                              error ? std::optional<std::string>(class_text(outcome.error_class)) : std::nullopt,
                              error ? std::optional<std::string>(outcome.message) : std::nullopt});
  emit_state(s.project_id, s.chat_id, "idle");
}

asio::awaitable<void> AssistantRuntime::end_turn_async(std::shared_ptr<Session> s, TurnOutcome outcome) {
  // The job refers to the session and the outcome in this coroutine's frame, which remain valid
  // because the job is awaited.
  co_await quorvella_core::runtime::spawn_blocking(s_->rt->blocking(), [&] { end_turn(*s, std::move(outcome)); });
}

// The first matching group wins, so order decides mixed messages: "429 quota exceeded" becomes
// usage_limit because "quota" is tested before "429", while "429 Too Many Requests" becomes
// rate_limited.
ErrorClass AssistantRuntime::classify_error(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    // Lowers ASCII letters only, independent of the locale; the search words must therefore be
    // written in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (t.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"api key", "unauthorized", "401", "403"})) return ErrorClass::auth_expired;
  if (has({"credit", "billing", "usage limit", "quota"})) return ErrorClass::usage_limit;
  if (has({"429", "rate limit"})) return ErrorClass::rate_limited;
  return ErrorClass::other;
}

// Takes all sessions of the generation out of the map first, then ends their running turns, then
// reports them stopped. A second call for the same generation finds nothing left to do.
asio::awaitable<void> AssistantRuntime::on_host_exit(std::uint64_t generation) {
  std::vector<std::shared_ptr<Session>> taken;
  {
    // The lock is confined to this block so that it is not held across the awaits below. The
    // shared pointers in the local list keep the sessions alive after they leave the map.
    auto sessions = s_->sessions.locked();
    for (auto it = sessions->begin(); it != sessions->end();) {
      if (it->second->generation == generation) {
        taken.push_back(std::move(it->second));
        it = sessions->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : taken) {
    if (!s->busy.load()) continue;
    // Several flags may be set at once, and the first in this order names the cause. A session
    // both stalled and interrupted ends as stuck, not as a plain interruption.
    TurnOutcome outcome = s->save_failed     ? TurnOutcome::error("Could not save the assistant response", ErrorClass::crashed)
                          : s->host_invalid  ? TurnOutcome::error("The agent host sent an invalid event", ErrorClass::protocol)
                          : s->stalled       ? TurnOutcome::error("no output", ErrorClass::stuck)
                          : s->interrupted   ? TurnOutcome::interrupted()
                                             : TurnOutcome::error("The agent host exited", ErrorClass::crashed);
    co_await end_turn_async(s, std::move(outcome));
  }
  // Sent last, and for idle sessions too: end_turn emits "idle", so an earlier "stopped" would be
  // overwritten.
  for (const auto& s : taken) emit_state(s->project_id, s->chat_id, "stopped");
}

}  // namespace quorvella_core::assistant::runtime
