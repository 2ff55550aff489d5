#include "core/assistant/runtime/runtime.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

locks::Locked<Clock> CLOCK;
std::atomic<bool> OWN_CLOCK{false};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

void set_clock(Clock clock) {
  const bool own = static_cast<bool>(clock);
  *CLOCK.locked() = std::move(clock);
  OWN_CLOCK.store(own, std::memory_order_release);
}

std::chrono::steady_clock::time_point monotonic_now() {
  if (OWN_CLOCK.load(std::memory_order_acquire)) {
    auto clock = CLOCK.locked();
    if (*clock) return (*clock)();
  }
  return std::chrono::steady_clock::now();
}

std::filesystem::path default_sessions_root() {
  // A default the start replaces at once must never be what fails it.
  return quorvella_base::temp_folder() / "quorvella-agent-sessions";
}

void Session::touch() { *last_activity.locked() = monotonic_now(); }

void Session::begin_turn(std::string turn_id) {
  reset_for_turn(std::move(turn_id));
  busy = true;
}

void Session::reset_for_turn(std::string turn_id) {
  streaming_text.locked()->clear();
  saved_texts.locked()->clear();
  open_calls.locked()->clear();
  thinking_seen.locked()->clear();
  *last_seq.locked() = 0;
  interrupted = false;
  stalled = false;
  host_invalid = false;
  save_failed = false;
  *current_turn.locked() = std::move(turn_id);
}

std::string_view provider_label(std::string_view provider) {
  if (provider == "anthropic") return "Anthropic";
  if (provider == "openai") return "OpenAI";
  if (provider == "google") return "Gemini";
  if (provider == "openrouter") return "OpenRouter";
  return "assistant";
}

std::string_view provider_article(std::string_view provider) { return provider == "google" ? "a" : "an"; }

std::optional<std::string_view> small_model(std::string_view provider) {
  if (provider == "anthropic") return "claude-haiku-4-5";
  if (provider == "openai") return "gpt-4.1-mini";
  if (provider == "google") return "gemini-2.5-flash-lite";
  if (provider == "openrouter") return "anthropic/claude-haiku-4.5";
  return std::nullopt;
}

AssistantRuntime::AssistantRuntime(db::Db db, hub::Hub hub, std::shared_ptr<film::Film> film, Config config,
                                   quorvella_core::runtime::Runtime& rt)
    : s_(std::make_shared<State>(
          std::move(db), std::move(hub),
          host::Supervisor(host::Supervisor::executable(config.host_path), std::move(film),
                           host::Supervisor::Timeouts{config.hello_timeout, config.request_timeout}, rt),
          config, rt)) {}

const Config& AssistantRuntime::config() const { return s_->config; }
host::Supervisor& AssistantRuntime::host() const { return s_->host; }
const db::Db& AssistantRuntime::db() const { return s_->db; }
hub::Hub& AssistantRuntime::hub() const { return s_->hub; }
quorvella_core::runtime::BlockingPool& AssistantRuntime::pool() const { return s_->rt->blocking(); }

// ---- keys ----

void AssistantRuntime::set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) {
  s_->refused.locked()->erase(std::string(provider));
  auto keys = s_->keys.locked();
  // A key of only white space is no key; one with white space around it is kept as given.
  if (key && !blank(key->reveal())) {
    keys->insert_or_assign(std::string(provider), std::move(*key));
  } else {
    keys->erase(std::string(provider));
  }
}

void AssistantRuntime::set_keychain_refused(std::string_view provider) {
  s_->refused.locked()->insert(std::string(provider));
}

bool AssistantRuntime::has_api_key(std::string_view provider) const {
  return s_->keys.locked()->contains(std::string(provider));
}

bool AssistantRuntime::keychain_refused(std::string_view provider) const {
  return s_->refused.locked()->contains(std::string(provider));
}

Result<quorvella_base::Secret> AssistantRuntime::key_for(std::string_view provider, std::string_view model) const {
  // The refusal comes first: a key stored beside it is one the keyring no longer vouches for.
  if (keychain_refused(provider)) {
    return Error::rejected(fmt::format(
        "The keyring didn't let Quorvella read the {} API key. Allow access, then restart the app or save the key again.",
        provider_label(provider)));
  }
  {
    auto keys = s_->keys.locked();
    if (auto it = keys->find(std::string(provider)); it != keys->end()) return it->second;
  }
  return Error::rejected(fmt::format("No {} API key for {}. Open Settings → Assistant, add {} {} key, then try again.",
                                     provider_label(provider), model, provider_article(provider),
                                     provider_label(provider)));
}

Result<AssistantRuntime::DefaultModel> AssistantRuntime::default_model() const {
  BOOST_OUTCOME_TRY(auto provider, repo::settings::setting(s_->db, "agent_default_provider"));
  BOOST_OUTCOME_TRY(auto model, repo::settings::setting(s_->db, "agent_default_model"));
  DefaultModel out{provider.value_or("anthropic"), model.value_or("claude-fable-5-1"), {}};
  BOOST_OUTCOME_TRY(out.key, key_for(out.provider, out.model));
  return out;
}

// ---- status ----

bool AssistantRuntime::is_streaming(std::string_view chat) const {
  auto sessions = s_->sessions.locked();
  auto it = sessions->find(std::string(chat));
  return it != sessions->end() && it->second->busy.load();
}

std::vector<std::string> AssistantRuntime::streaming_chats() const {
  std::vector<std::string> out;
  auto sessions = s_->sessions.locked();
  for (const auto& [chat, s] : *sessions) {
    if (s->busy.load()) out.push_back(chat);
  }
  return out;
}

bool AssistantRuntime::brief_drafting(std::string_view project) const {
  return s_->drafting.locked()->contains(std::string(project));
}

Result<void> AssistantRuntime::check_api_budget() const {
  BOOST_OUTCOME_TRY(auto status, repo::agent::agent_budget_status(s_->db));
  if (status.budget_usd > 0 && status.spent_usd >= status.budget_usd) {
    return Error::rejected(fmt::format(
        "The monthly assistant API estimate has reached ${:.2f}. Open Settings → Assistant to increase its limit.",
        status.budget_usd));
  }
  return success();
}

std::vector<std::string> AssistantRuntime::reap_idle() const {
  std::vector<std::string> out;
  const auto now = monotonic_now();
  auto sessions = s_->sessions.locked();
  for (const auto& [chat, s] : *sessions) {
    if (s->busy.load()) continue;
    if (now - *s->last_activity.locked() > s_->config.idle_limit) out.push_back(chat);
  }
  return out;
}

std::shared_ptr<Session> AssistantRuntime::session_of(std::string_view chat) const {
  auto sessions = s_->sessions.locked();
  auto it = sessions->find(std::string(chat));
  return it == sessions->end() ? nullptr : it->second;
}

bool AssistantRuntime::titling(std::string_view chat) const { return s_->titling.locked()->contains(std::string(chat)); }

}  // namespace quorvella_core::assistant::runtime

namespace quorvella_base::json {

Read<quorvella_core::assistant::runtime::VideoAsk> Decode<quorvella_core::assistant::runtime::VideoAsk>::read(
    const boost::json::value& v) {
  quorvella_core::assistant::runtime::VideoAsk ask;
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoAsk", 1, 3));
  BOOST_OUTCOME_TRY(ask.video_id, f.required<std::string>("video_id"));
  // Any whole number: the turn's context clamps it into the video, so only a fraction is refused.
  BOOST_OUTCOME_TRY(ask.frame, f.optional<std::int64_t>("frame"));
  BOOST_OUTCOME_TRY(ask.mark_id, f.optional<std::string>("mark_id"));
  return ask;
}

}  // namespace quorvella_base::json
