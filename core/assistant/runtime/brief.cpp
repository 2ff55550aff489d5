// Brief drafting: the film's documents to the default model through a one-off job of the host,
// its answer stored as a Brief version by "the files". Requests in quick succession make one
// draft, requests during a draft one redraft, and a Brief edited meanwhile is never overwritten.
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/assistant/brief/clean.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"
#include "core/files/agent.hpp"
#include "core/files/documents.hpp"
#include "core/hub/events.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using quorvella_core::runtime::spawn_blocking;

constexpr std::string_view brief_author = "the files";
// Four minutes, handed to the host as the job's own limit.
constexpr std::int64_t brief_job_ms = 240'000;

// Reads a token count leniently: a missing usage object or key, a fraction, a text or a number
// beyond the signed range all give 0. So 1200 is read as 1200, but 1200.0, a double, as 0.
std::int64_t brief_count(const object* usage, std::string_view key) {
  const value* v = usage ? usage->if_contains(key) : nullptr;
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return 0;
}

// Failures no second attempt can mend.
bool permanent(std::string_view text) {
  // Judged by case-sensitive pieces of the error's text, so rewording such an error elsewhere can
  // turn its failure into one that is tried again.
  for (std::string_view cause : {"usage limit", "monthly assistant API estimate", "API key", "signed out"}) {
    if (text.find(cause) != std::string_view::npos) return true;
  }
  return false;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Carries request number `n` of the film through to a draft, or leaves it to another task. The
// film's entry in `drafting` means that a draft runs; its value says whether another was asked for
// meanwhile.
asio::awaitable<void> drafting_task(AssistantRuntime a, AssistantRuntime::State* s, std::string project,
                                    std::uint64_t n) {
  using namespace std::chrono_literals;
  co_await sleep_for(s->config.brief_debounce);
  // Of requests 1, 2 and 3 within the debounce time, the tasks of 1 and 2 wake to find the counter
  // at 3 and leave; only the third goes on.
  if (s->brief_counters.locked()->at(project) != n) co_return;  // a later request has its own task
  {
    auto drafting = s->drafting.locked();
    // Looking and inserting happen under one lock, so two tasks can't both start drafting the same
    // film. The later one only sets the flag.
    if (auto it = drafting->find(project); it != drafting->end()) {
      it->second = true;
      co_return;
    }
    drafting->emplace(project, false);
  }
  for (;;) {
    s->hub.send(hub::events::BriefDrafting{project, "drafting", std::nullopt});
    Result<AssistantRuntime::Drafted> result = co_await a.draft_brief_inner(project);
    // One second attempt, after twice the debounce time but at most 3 s: a debounce of 1 s waits 2
    // s, one of 2 s waits 3 s.
    if (!result && !permanent(result.error().to_string())) {
      co_await sleep_for(std::min<std::chrono::milliseconds>(2 * s->config.brief_debounce, 3000ms));
      result = co_await a.draft_brief_inner(project);
    }
    {
      auto table = s->drafting.locked();
      bool& redraft = table->at(project);
      // Reading the flag and removing the entry share one lock, so no request is lost: it either
      // sets the flag in time or finds no entry and drafts itself. On a redraft this pass's
      // outcome, even a failure, goes unreported.
      if (redraft) {
        redraft = false;
        continue;
      }
      table->erase(project);
    }
    std::string state;
    std::optional<std::string> message;
    if (!result) {
      state = "failed";
      message = result.error().to_string();
    } else {
      switch (result.value()) {
        case AssistantRuntime::Drafted::drafted: state = "done"; break;
        case AssistantRuntime::Drafted::nothing: state = "idle"; break;
        case AssistantRuntime::Drafted::overtaken: state = "overtaken"; break;
      }
    }
    // An overtaken draft leaves the current Brief as it was, so only "done" announces a change.
    // That includes a draft equal to the Brief already there.
    if (state == "done") s->hub.send(hub::events::ProjectContextChanged{project});
    auto log = [&] {
      repo::settings::log_event(s->db, project, "brief_draft", std::nullopt,
                                object{{"message", message ? value(*message) : value(nullptr)}, {"state", state}});
    };
    co_await spawn_blocking(s->rt->blocking(), log);
    s->hub.send(hub::events::BriefDrafting{project, state, message});
    co_return;
  }
}

}  // namespace

bool AssistantRuntime::schedule_brief(std::string_view project) {
  std::uint64_t n = 0;
  {
    auto counters = s_->brief_counters.locked();
    // A film's first request creates its counter at 0 and gets number 1. The entry exists before
    // the task starts, which the task's at() relies on.
    n = ++(*counters)[std::string(project)];
  }
  asio::co_spawn(s_->rt->executor(),
                 sync::scope(sync::assistant, drafting_task(*this, s_.get(), std::string(project), n)), asio::detached);
  // Answered before anything is checked; a film with nothing to draft from shows up later as the
  // state "idle".
  return true;
}

// One attempt: read the Brief and documents, ask the model, store the answer. Each attempt reads
// everything anew, so a retry or redraft sees the documents, Brief and default model of that
// moment. The jobs borrow this frame's locals and are awaited in turn.
asio::awaitable<Result<AssistantRuntime::Drafted>> AssistantRuntime::draft_brief_inner(std::string project) {
  auto& pool = s_->rt->blocking();
  struct Start {
    bool nothing = false;
    std::string name;
    std::string context_path;
    std::string text;
    std::optional<std::string> hash;
    std::vector<files::ProjectFile> docs;
  };
  auto begin = [&]() -> Result<Start> {
    Start st;
    BOOST_OUTCOME_TRY(auto may, context::has_development(s_->db, project));
    if (!may) {
      st.nothing = true;
      return st;
    }
    BOOST_OUTCOME_TRY(st.docs, files::list(s_->db, project));
    if (st.docs.empty()) {
      st.nothing = true;
      return st;
    }
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(s_->db, project));
    BOOST_OUTCOME_TRY(auto brief, context::read(s_->db, film.context_path));
    // Checked only after both ways to `nothing`, so a film without anything to draft never fails
    // over the budget.
    BOOST_OUTCOME_TRY(check_api_budget());
    st.name = film.name;
    st.context_path = film.context_path;
    st.text = std::move(brief.text);
    // Marks the Brief the model is shown; store_draft compares it to notice an edit made during
    // the job.
    st.hash = std::move(brief.hash);
    return st;
  };
  Result<Start> started = co_await store::blocking(pool, begin);
  if (!started) co_return started.error();
  Start& st = started.value();
  if (st.nothing) co_return Drafted::nothing;

  array entries, pdfs;
  for (const files::ProjectFile& doc : st.docs) {
    Result<files::MessageFacts> facts = co_await files::agent_message_facts(s_->db, pool, project, doc.id);
    // One unreadable document fails the attempt; a draft is never made from only some of the
    // files.
    if (!facts) co_return facts.error();
    entries.push_back(std::move(facts.value().facts));
    if (facts.value().pdf) pdfs.push_back(files::to_json(*facts.value().pdf));
  }

  auto model_of = [&] { return default_model(); };
  Result<DefaultModel> model = co_await store::blocking(pool, model_of);
  if (!model) co_return model.error();

  // Holds the provider's key in the clear, so these parameters must not reach a log or an error
  // text.
  object params{{"apiKey", model.value().key.reveal()},
                {"job", object{{"current", st.text}, {"files", std::move(entries)}, {"film", st.name}, {"kind", "brief"}}},
                {"modelId", model.value().model},
                {"pdfs", std::move(pdfs)},
                {"provider", model.value().provider},
                {"root", s_->config.sessions_root.string()},
                {"timeoutMs", brief_job_ms}};
  Result<value> reply = co_await s_->host.request("oneoff", std::move(params));
  if (!reply) co_return reply.error();
  // Each lookup gives null when the one before it had the wrong shape, so an odd reply doesn't
  // throw: it ends as no text, no cost and the id "unknown".
  const object* o = reply.value().if_object();
  const value* text = o ? o->if_contains("text") : nullptr;
  const value* message = o ? o->if_contains("messageId") : nullptr;
  const value* usage_at = o ? o->if_contains("usage") : nullptr;
  const object* usage = usage_at ? usage_at->if_object() : nullptr;
  const value* usd_at = usage ? usage->if_contains("estimatedUsd") : nullptr;
  const double usd = usd_at && usd_at->is_number() ? usd_at->to_number<double>() : 0;
  const std::string message_id = message && message->is_string() ? std::string(message->get_string()) : "unknown";
  const std::string answer = text && text->is_string() ? std::string(text->get_string()) : "";

  auto store_draft = [&]() -> Result<Drafted> {
    // Recorded before the answer is judged, because the tokens are spent even if the draft turns
    // out empty or overtaken.
    BOOST_OUTCOME_TRY(repo::agent::record_agent_usage(s_->db, model.value().provider, model.value().model, "brief",
                                                      project, message_id, brief_count(usage, "input"),
                                                      brief_count(usage, "output"), usd));
    const std::string draft = brief::clean(answer);
    // Tested after cleaning, so an answer of which clean() leaves only white space fails here and
    // never replaces a Brief.
    if (quorvella_base::unicode::trim(draft).empty()) return Error::other("The model returned an empty Brief");
    const std::size_t n = st.docs.size();
    const std::string note = fmt::format("From {} file{}", n, n == 1 ? "" : "s");
    BOOST_OUTCOME_TRY(auto now, context::read(s_->db, st.context_path));
    // The Brief was edited, created or removed while the model worked: it started from hash A and
    // now finds B. The draft is then kept beneath it instead of being saved over it.
    if (now.hash != st.hash) {
      BOOST_OUTCOME_TRY(context::keep_beneath(s_->db, project, draft, brief_author, note));
      return Drafted::overtaken;
    }
    // A draft that differs only in outer white space makes no new version, yet still counts as
    // `drafted`.
    if (quorvella_base::unicode::trim(now.text) != quorvella_base::unicode::trim(draft)) {
      BOOST_OUTCOME_TRY(context::save_brief(s_->db, project, draft, brief_author, note, now.hash));
    }
    return Drafted::drafted;
  };
  co_return co_await store::blocking(pool, store_draft);
}

}  // namespace quorvella_core::assistant::runtime
