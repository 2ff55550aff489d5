// Notes for a chat's next turn: how the assistant's runs ended, and the operator's answers to
// its cards. A note is stored once per chat and source key, so noting a run again adds nothing.
#include "core/assistant/runtime/notes.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/db/time.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::assistant::runtime {

using models::RunStatus;

// The outer optional is empty when there is no such run, the inner one when its conversation_id is
// NULL. Both come back as "no chat", while a failed query stays an error.
Result<std::optional<std::string>> run_chat(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto chat, c.read()->query_optional<std::optional<std::string>>(
                                   "SELECT conversation_id FROM runs WHERE id = ?1", run_id));
  if (!chat) return std::optional<std::string>{};
  return *chat;
}

void AssistantRuntime::note_run(std::string_view run_id) {
  auto read = repo::runs::get_run(s_->db, run_id);
  if (!read) return;
  const models::Run& run = read.value();
  // Runs started elsewhere get no note.
  if (run.origin != "assistant") return;
  std::string text, key;
  if (run.status == RunStatus::Done) {
    std::vector<std::string> ids;
    for (const auto& image : run.images) ids.push_back(image.id);
    // Two images a and b of run r1 give "[run r1 finished: 2 image(s): a, b]", stored under the
    // key "run:r1:done".
    text = fmt::format("[run {} finished: {} image(s): {}]", run.id, ids.size(), fmt::join(ids, ", "));
    key = fmt::format("run:{}:done", run.id);
  } else if (run.status == RunStatus::Failed || run.status == RunStatus::CollectFailed ||
             run.status == RunStatus::Unknown) {
    // The status note wins over the error text; with neither, the reason is left empty.
    const std::string why = run.status_note.value_or(run.error.value_or(""));
    text = fmt::format("[run {} ended {}: {}]", run.id, run.status.text(), why);
    // The status is part of the key, so a run that later ends differently gets a further note.
    key = fmt::format("run:{}:{}", run.id, run.status.text());
  } else {
    // Any other status makes no note.
    return;
  }
  auto chat = run_chat(s_->db, run_id);
  // A failed lookup and a run without a chat both end here silently.
  if (!chat || !chat.value()) return;
  if (auto queued = repo::agent::enqueue_agent_note(s_->db, *chat.value(), key, text); !queued) {
    spdlog::warn("couldn't save assistant run note: {}", queued.error());
  }
}

void AssistantRuntime::renote_recent_runs() {
  // Looks back 1800 seconds, which is 30 minutes; runs last updated before that are not picked up.
  const std::string since = db::stamp(db::clock_now() - std::chrono::seconds(1800));
  auto runs = repo::runs::assistant_runs_updated_since(s_->db, since);
  if (!runs) {
    spdlog::error("re-reading the assistant's runs after missed events: {}", runs.error());
    return;
  }
  // Each run is read afresh by note_run, which also filters out those that haven't ended.
  for (const std::string& id : runs.value()) note_run(id);
}

void AssistantRuntime::add_note(std::string_view chat, std::string_view text) {
  // A new UUID in each key means the same text added twice is kept as two notes, unlike run notes.
  if (auto queued = repo::agent::enqueue_agent_note(s_->db, chat, "note:" + repo::new_uuid(), text); !queued) {
    spdlog::warn("couldn't save assistant note: {}", queued.error());
  }
}

}  // namespace quorvella_core::assistant::runtime
