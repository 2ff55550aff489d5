// The host's event lines of a running turn into messages, steps, usage and the turn's end.
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "base/unicode.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/assistant/work/words.hpp"
#include "core/hub/events.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;

// A signed 64-bit integer; anything else (a fraction, one too large) counts as absent.
std::optional<std::int64_t> integer(const value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // A uint64 is accepted only up to INT64_MAX, since the cast of anything larger would not keep
  // its value.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// Reads a JSON number of any kind as a double. Boost.JSON parses 0.25 as a double but 2 as an
// int64, so a check for doubles alone would lose whole amounts.
std::optional<double> number(const value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Gives null both for a missing key and for a value that is not a string. The pointer leads into
// o, so it is good only while o lives and is unchanged.
const boost::json::string* string_at(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// A value of the wrong type gets the fallback too, while an empty string that is present is kept
// as it is.
std::string string_or(const object& o, std::string_view key, std::string_view fallback) {
  const boost::json::string* s = string_at(o, key);
  return s ? std::string(*s) : std::string(fallback);
}

const object* object_at(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::string_view trimmed(std::string_view t) { return quorvella_base::unicode::trim(t); }

// The strings are taken by value because this runs detached: the coroutine frame must own them
// after the caller has returned.
asio::awaitable<void> send_abort(host::Supervisor host, std::string chat, std::string turn) {
  boost::json::value params = object{{"chatId", chat}, {"turnId", turn}};
  (void)co_await host.request("abort", std::move(params));
}

}  // namespace

asio::awaitable<void> AssistantRuntime::on_host_event(std::uint64_t generation, object line) {
  // The lambda may capture by reference because generation and line live in this coroutine's
  // frame, which stays suspended until the blocking work is done.
  co_await quorvella_core::runtime::spawn_blocking(s_->rt->blocking(), [&] { apply_host_event(generation, line); });
}

asio::awaitable<void> AssistantRuntime::on_host_events(std::vector<HostLine> lines) {
  co_await quorvella_core::runtime::spawn_blocking(s_->rt->blocking(), [&] {
    // One job applies the whole batch in order. Spread over several jobs, a line with a higher seq
    // could go first and the earlier ones would then be dropped as already seen.
    for (const HostLine& l : lines) apply_host_event(l.generation, l.line);
  });
}

// Applies one line synchronously, on a blocking thread because it writes to the database. The
// envelope is checked first, then whether the line belongs to the live turn, then its seq is
// recorded, and only then does its type decide what happens.
void AssistantRuntime::apply_host_event(std::uint64_t generation, const object& line) {
  const value* version = line.if_contains("version");
  const boost::json::string* chat = string_at(line, "chatId");
  const boost::json::string* turn = string_at(line, "turnId");
  const std::optional<std::int64_t> seq = integer(line.if_contains("seq"));
  const bool version_one = version && integer(version) == 1;
  // A line without a sound envelope can't be tied to one chat, so each session of that host
  // generation is marked invalid and the host is terminated.
  if (!version_one || !chat || !turn || !seq) {
    {
      auto sessions = s_->sessions.locked();
      for (const auto& [id, s] : *sessions) {
        if (s->generation == generation) s->host_invalid = true;
      }
    }
    terminate_later(generation);
    return;
  }
  // From here on a line that doesn't fit is dropped without harm to the host: a seq below 1, an
  // unknown chat, another generation, or a turn that is no longer current.
  if (*seq <= 0) return;
  std::shared_ptr<Session> s = session_of(std::string_view(*chat));
  if (!s || s->generation != generation) return;
  if (*s->current_turn.locked() != std::string_view(*turn)) return;
  // Seqs must rise but may skip: after 7, a 7 or a 5 is dropped while 8 or 12 goes on.
  if (*seq <= *s->last_seq.locked()) return;

  // The seq is recorded before the line has any effect. If that fails, nothing is applied,
  // last_seq stays as it was and the host is terminated.
  auto recorded = repo::agent::agent_event_sequence(s_->db, std::string_view(*turn), *seq);
  if (!recorded) {
    spdlog::error("couldn't record agent event sequence: {}", recorded.error());
    s->save_failed = true;
    terminate_later(generation);
    return;
  }
  // False is no error: the store did not take this seq as new, so the line is left unapplied.
  if (!recorded.value()) return;
  *s->last_seq.locked() = *seq;
  s->touch();

  const std::string turn_id(*turn);
  const boost::json::string* kind = string_at(line, "event");
  const std::string_view type = kind ? std::string_view(*kind) : std::string_view();
  // A delta only grows the streaming text and goes out to the hub; the stored message comes from a
  // later "assistant" line.
  if (type == "delta") {
    if (const boost::json::string* text = string_at(line, "text")) {
      s->streaming_text.locked()->append(text->data(), text->size());
      s_->hub.send(hub::events::AssistantDelta{s->project_id, s->chat_id, std::string(*text)});
    }
  } else if (type == "tool_start") {
    // A tool for which ours() gives nothing opens no call here, so its tool_end finds none and
    // shows no step either.
    const std::optional<std::string> tool = work::ours(string_or(line, "name", ""));
    const boost::json::string* id = string_at(line, "id");
    if (tool && id) {
      const value* args_at = line.if_contains("args");
      value args = args_at ? *args_at : value(nullptr);
      bool fresh = false;
      {
        auto open = s->open_calls.locked();
        // Must be read before the insert. A second start with the same id replaces the stored
        // arguments but adds no second running step.
        fresh = !open->contains(std::string(*id));
        open->insert_or_assign(std::string(*id), Session::OpenCall{*tool, args});
      }
      if (fresh) {
        const work::Words w = work::words(s_->db, s->project_id, *tool, args, work::StepPhase::running());
        step(*s, StepRecord{w.icon, w.title, "running", std::string(*id), w.detail}, false);
      }
    }
  } else if (type == "tool_end") {
    const boost::json::string* id = string_at(line, "id");
    std::optional<Session::OpenCall> call;
    if (id) {
      auto open = s->open_calls.locked();
      // The call is copied out so that the lock is released before the step's words are built,
      // which uses the database.
      if (auto it = open->find(std::string(*id)); it != open->end()) call = it->second;
    }
    if (call) {
      const value* is_error = line.if_contains("isError");
      // A missing or non-boolean isError counts as success.
      const bool failed = is_error && is_error->is_bool() && is_error->get_bool();
      const work::StepPhase phase = failed ? work::StepPhase::failed() : work::StepPhase::done(string_or(line, "text", ""));
      const work::Words w = work::words(s_->db, s->project_id, call->tool, call->args, phase);
      step(*s, StepRecord{w.icon, w.title, failed ? "failed" : "done", std::string(*id), w.detail}, true);
    }
  } else if (type == "assistant") {
    if (const value* thinking = line.if_contains("thinking"); thinking && thinking->is_array()) {
      for (const value& t : thinking->get_array()) {
        if (!t.is_string()) continue;
        // Thinking is deduplicated by its full text, so a block repeated in a later line gives no
        // second step.
        if (!s->thinking_seen.locked()->insert(std::string(t.get_string())).second) continue;
        step(*s, StepRecord{"think", "Thinking", "done", std::nullopt, std::string(t.get_string())}, false);
      }
    }
    const std::string text = string_or(line, "text", "");
    // The key ties later versions of one message together and also identifies its usage record.
    // Without an id or anchor it is built from the seq, such as "seq:12", so the line stands alone
    // within the turn.
    std::string key;
    if (const boost::json::string* id = string_at(line, "id")) key = std::string(*id);
    else if (const boost::json::string* anchor = string_at(line, "anchor")) key = std::string(*anchor);
    else key = "seq:" + std::to_string(*seq);

    std::string part;
    bool write = false;
    {
      auto saved = s->saved_texts.locked();
      auto earlier = saved->find(key);
      // Only the new tail is written when the text extends what was saved under this key: "Hello"
      // followed by "Hello world" leaves " world". Text that doesn't start with the saved one is
      // taken whole. This has to come before the map entry is overwritten.
      part = earlier != saved->end() && text.starts_with(earlier->second) ? text.substr(earlier->second.size()) : text;
      (*saved)[key] = text;
      const auto last = saved->find("__last__");
      // Catches the same text arriving under another key: "Done." and then "Done.\n" match once
      // trimmed, so the second is not stored. Blank parts are not written and don't replace the
      // remembered one.
      const bool repeat = last != saved->end() && trimmed(part) == trimmed(last->second);
      const bool blank = trimmed(part).empty();
      if (!blank) (*saved)["__last__"] = part;
      write = !blank && !repeat;
    }
    if (write) {
      const value* anchor = line.if_contains("anchor");
      auto id = repo::chats::add_message(s_->db, s->chat_id, "assistant",
                                         object{{"anchor", anchor ? *anchor : value(nullptr)}, {"text", part}});
      if (id) {
        s_->hub.send(hub::events::MessageAdded{s->project_id, s->chat_id, std::move(id).value()});
      } else {
        spdlog::error("couldn't save assistant message: {}", id.error());
        s->save_failed = true;
      }
    }
    // Usage is handled apart from the text, so a line whose text was blank or repeated still has
    // its tokens and cost recorded, provided all three numbers are there.
    if (const object* usage = object_at(line, "usage")) {
      const auto input = integer(usage->if_contains("input"));
      const auto output = integer(usage->if_contains("output"));
      const auto usd = number(usage->if_contains("estimatedUsd"));
      if (input && output && usd) {
        auto stored = repo::agent::record_agent_usage(s_->db, s->provider, s->model, "chat", turn_id, key, *input,
                                                      *output, *usd);
        if (!stored) {
          spdlog::error("couldn't save assistant API usage: {}", stored.error());
          s->save_failed = true;
        }
      }
    }
  } else if (type == "settled") {
    // A settled line without a leaf clears the old value rather than keeping it.
    const boost::json::string* leaf = string_at(line, "leaf");
    *s->leaf.locked() = leaf ? std::optional<std::string>(std::string(*leaf)) : std::nullopt;
    if (const object* usage = object_at(line, "usage")) {
      const auto used = integer(usage->if_contains("used"));
      const auto max = integer(usage->if_contains("max"));
      if (used && max) s_->hub.send(hub::events::ContextUsage{s->project_id, s->chat_id, *used, *max});
    }
    const std::string outcome = string_or(line, "outcome", "");
    TurnOutcome ending = TurnOutcome::done();
    if (outcome == "interrupted") {
      ending = TurnOutcome::interrupted();
    } else if (outcome != "done") {
      std::string message = string_or(line, "error", "Model request failed");
      // Classify before the message is moved into the outcome.
      const ErrorClass c = classify_error(message);
      ending = TurnOutcome::error(std::move(message), c);
    }
    // A failed save outranks whatever the host reported, so even a turn that settled as "done"
    // ends as an error.
    if (s->save_failed) ending = TurnOutcome::error("Could not save the assistant response", ErrorClass::crashed);
    end_turn(*s, std::move(ending));
  } else if (type == "compacted") {
    s->brief_hash.locked()->reset();
  } else if (type == "compaction_error") {
    end_turn(*s, TurnOutcome::error(string_or(line, "error", "Couldn't summarize this chat safely"), ErrorClass::other));
    // The abort is spawned detached because this function is synchronous and can't await the host.
    // Its reply is ignored, and the turn has already been ended above.
    asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, send_abort(s_->host, s->chat_id, turn_id)),
                   asio::detached);
  }
  // Reached by types not handled above as well. Save failures in the branches only set the flag,
  // so the rest of the line is still applied before the host is terminated.
  if (s->save_failed) terminate_later(generation);
}

}  // namespace quorvella_core::assistant::runtime
