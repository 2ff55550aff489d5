// The runtime's life outside single turns: the repair after a crash at start, the host-event
// loop, the idle sweep, the run-change forwarder, Stop, the end of sessions and quitting.
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/runner.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;
using quorvella_core::runtime::spawn_blocking;

// Runs `task` detached under the assistant's sync scope: the caller goes on at once and never
// learns how it ended, so a task has to report its own failures.
void start_task(AssistantRuntime::State& s, asio::awaitable<void> task) {
  asio::co_spawn(s.rt->executor(), sync::scope(sync::assistant, std::move(task)), asio::detached);
}

// The one consumer of the host's events, so lines, malformed output and exits are handled strictly
// in channel order, each awaited before the next is taken. `s` is the bare pointer to the state
// that the copy `a` belongs to.
asio::awaitable<void> host_loop(AssistantRuntime a, AssistantRuntime::State* s, hub::Receiver<host::HostEvent> rx) {
  hub::AsyncReceiver<host::HostEvent> listener(std::move(rx), co_await asio::this_coro::executor);
  std::optional<hub::Received<host::HostEvent>> held;
  for (;;) {
    // An event taken from the channel while gathering lines, but not a line itself, comes before
    // anything newer.
    std::optional<hub::Received<host::HostEvent>> item = std::move(held);
    held.reset();
    if (!item) item.emplace(co_await listener.recv());
    hub::Received<host::HostEvent>& r = *item;
    if (auto* e = std::get_if<host::HostEvent>(&r)) {
      if (auto* line = std::get_if<host::HostEvent::Event>(&e->what)) {
        // The lines queued behind it go with it, in order, in one job.
        std::vector<AssistantRuntime::HostLine> lines;
        lines.push_back({e->generation, std::move(line->value)});
        while (lines.size() < burst_max) {
          std::optional<hub::Received<host::HostEvent>> more = listener.try_recv();
          if (!more) break;
          auto* next = std::get_if<host::HostEvent>(&*more);
          auto* next_line = next ? std::get_if<host::HostEvent::Event>(&next->what) : nullptr;
          if (!next_line) {
            held = std::move(more);
            break;
          }
          // Each line keeps its own generation, as neighbours in the channel need not come from
          // the same process.
          lines.push_back({next->generation, std::move(next_line->value)});
        }
        co_await a.on_host_events(std::move(lines));
      } else if (std::holds_alternative<host::HostEvent::Malformed>(e->what)) {
        {
          // Marked before the kill, so the flag already stands when this process's exit is
          // handled. Sessions of another generation are left alone, and the block lets the lock go
          // before the await below.
          auto sessions = s->sessions.locked();
          for (const auto& [chat, session] : *sessions) {
            if (session->generation == e->generation) session->host_invalid = true;
          }
        }
        co_await s->host.terminate_generation(e->generation);
      } else {
        co_await a.on_host_exit(e->generation);
      }
    } else if (std::holds_alternative<hub::Lagged>(r)) {
      // Lost events can't be trusted: the live process goes, and its turns end now.
      const std::optional<std::uint64_t> live = co_await s->host.current_generation();
      // The generation had to be read first: once the process is gone there is no live one to ask,
      // and the turns to end are found by that number.
      co_await s->host.terminate();
      if (live) co_await a.on_host_exit(*live);
    } else {
      // Neither an event nor a lag: the channel has closed and nothing more can come.
      co_return;
    }
  }
}

asio::awaitable<void> idle_sweep(AssistantRuntime a, AssistantRuntime::State* s) {
  using namespace std::chrono_literals;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Looks at least every 30 s, and more often for a shorter limit: a limit of 10 minutes gives a
    // sweep every 30 s, one of 5 s a sweep every 5 s.
    timer.expires_after(std::min<std::chrono::milliseconds>(s->config.idle_limit, 30s));
    co_await timer.async_wait(asio::use_awaitable);
    const std::vector<std::string> idle = a.reap_idle();
    if (idle.empty()) continue;
    auto stopping = [&] {
      for (const std::string& chat : idle) a.stop(chat);
    };
    // stop() ends turns synchronously, so it runs on the blocking pool and not on the executor.
    // The job borrows `idle` from this frame and therefore must be awaited. A chat stopped by
    // someone else meanwhile is simply not found.
    co_await spawn_blocking(s->rt->blocking(), stopping);
  }
}

// Each change noted on the blocking pool, one at a time, in channel order.
asio::awaitable<void> forward_runs(AssistantRuntime a, AssistantRuntime::State* s, hub::Receiver<runs::RunChanged> rx) {
  hub::AsyncReceiver<runs::RunChanged> listener(std::move(rx), co_await asio::this_coro::executor);
  for (;;) {
    hub::Received<runs::RunChanged> r = co_await listener.recv();
    if (auto* changed = std::get_if<runs::RunChanged>(&r)) {
      auto noting = [&] { a.note_run(changed->run_id); };
      co_await spawn_blocking(s->rt->blocking(), noting);
    } else if (std::holds_alternative<hub::Lagged>(r)) {
      // Which runs were missed can't be known after a lag, so the recent ones are noted again
      // instead of a single id.
      auto noting = [&] { a.renote_recent_runs(); };
      co_await spawn_blocking(s->rt->blocking(), noting);
    } else {
      co_return;
    }
  }
}

// Stops a turn in three steps, each needed only if the one before didn't do it: ask the host to
// abort, kill the process that gave no answer, end the turn here.
asio::awaitable<void> stop_turn(AssistantRuntime a, AssistantRuntime::State* s, std::shared_ptr<Session> session) {
  const std::optional<std::string> turn = *session->current_turn.locked();
  value params = object{{"chatId", session->chat_id}, {"turnId", turn ? value(*turn) : value(nullptr)}};
  bool answered = false;
  if (Result<std::shared_ptr<host::Process>> p = co_await s->host.process()) {
    Result<value> reply =
        co_await s->host.request_on(std::move(p).value(), "abort", std::move(params), s->config.abort_wait);
    // An error other than the time-out counts as an answer too. Only a time-out, or no process to
    // ask, leaves this false and leads to the kill.
    answered = reply || !reply.error().is(Error::Kind::AgentCommandTimeout);
  }
  // `busy` is read afresh after each wait, since the turn may have ended by itself meanwhile. The
  // kill also hits other chats on the same generation, so it is spared when this turn is already
  // over.
  if (!answered && session->busy.load()) co_await s->host.terminate_generation(session->generation);
  if (session->busy.load()) co_await a.end_turn_async(session, TurnOutcome::interrupted());
}

// Works on its own copies, because stop() has already taken the session out of the table. The
// reply is dropped: the session is gone on this side whatever the host says.
asio::awaitable<void> dispose(host::Supervisor host, std::string chat, std::string lease) {
  value params = object{{"chatId", chat}, {"lease", lease}};
  (void)co_await host.request("dispose", std::move(params));
}

asio::awaitable<void> quit(host::Supervisor host) { co_await host.shutdown(); }

}  // namespace

Result<void> AssistantRuntime::reconcile_startup() {
  return sync::as_origin(sync::assistant, [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(auto crashed, repo::agent::crashed_agent_turns(s_->db));
    for (const repo::agent::CrashedAgentTurn& row : crashed) {
      auto chat = repo::chats::get_chat(s_->db, row.chat_id);
      // A chat that can't be read costs only its own notice; the other crashed turns still get
      // theirs. Failing to list the turns, in contrast, fails the whole repair.
      if (!chat) continue;
      notice(chat.value().project_id, row.chat_id,
             object{{"class", "crashed"},
                    {"detail", "The app closed during this turn. Check any completed actions before Retry."},
                    {"headline", "The assistant stopped unexpectedly"},
                    {"kind", "turn_error"},
                    {"retry", true}});
      repo::settings::log_event(s_->db, chat.value().project_id, "agent_recovered", row.turn_id, object{});
    }
    return success();
  });
}

void AssistantRuntime::start_background(const runs::Runner& runner) {
  // Subscribed before anything is spawned, so no event sent after this call is lost.
  start_task(*s_, host_loop(*this, s_.get(), s_->host.subscribe()));
  start_task(*s_, idle_sweep(*this, s_.get()));
  start_task(*s_, forward_runs(*this, s_.get(), runner.subscribe()));
}

asio::awaitable<Result<void>> AssistantRuntime::interrupt(std::string chat) {
  std::shared_ptr<Session> s = session_of(chat);
  if (!s) co_return Error::rejected("no assistant running");
  if (!s->busy.load()) co_return success();
  // Set before the task starts, so the turn is known as interrupted from the moment this call
  // returns, even if the abort hasn't been sent yet.
  s->interrupted = true;
  start_task(*s_, stop_turn(*this, s_.get(), std::move(s)));
  co_return success();
}

void AssistantRuntime::stop(std::string_view chat) {
  std::shared_ptr<Session> s;
  {
    auto sessions = s_->sessions.locked();
    auto it = sessions->find(std::string(chat));
    if (it == sessions->end()) return;
    // Taken out and erased under one lock, so of two stops at the same time only one gets the
    // session and the other returns above. The lock is released before the turn is ended.
    s = std::move(it->second);
    sessions->erase(it);
  }
  if (s->busy.load()) end_turn(*s, TurnOutcome::interrupted());
  s_->host.unregister(chat);
  // Ending the turn and dropping the tool scope are done when stop() returns; the host is told in
  // the background.
  start_task(*s_, dispose(s_->host, std::string(chat), s->lease));
}

void AssistantRuntime::stop_project(std::string_view project) {
  std::vector<std::string> chats;
  {
    auto sessions = s_->sessions.locked();
    for (const auto& [chat, s] : *sessions) {
      // Only collected here: stop() locks this same table and erases from it, which must not
      // happen during the iteration.
      if (s->project_id == project) chats.push_back(chat);
    }
  }
  for (const std::string& chat : chats) stop(chat);
}

void AssistantRuntime::shutdown_all() {
  std::vector<std::string> chats;
  {
    auto sessions = s_->sessions.locked();
    for (const auto& [chat, s] : *sessions) chats.push_back(chat);
  }
  for (const std::string& chat : chats) stop(chat);
  // Started after the dispose tasks but without waiting for them; all of them run on after this
  // call returns.
  start_task(*s_, quit(s_->host));
}

}  // namespace quorvella_core::assistant::runtime
