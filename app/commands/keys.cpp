// The person's keys: whether the window must ask for a fal key, whether fal refused the saved
// one, whether one is installed; saving, replacing or removing the fal key and an assistant
// provider's key. A key goes only to the keyring and to the engine that uses it: no answer and
// no log line carries it.

#include <atomic>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/commands/command.hpp"
#include "app/state/keychain.hpp"
#include "base/secret.hpp"
#include "core/account/secrets.hpp"
#include "core/api/sentence.hpp"
#include "core/api/settings.hpp"
#include "core/common/text.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_app::commands {

namespace keys_room {
namespace {

namespace outcome = quorvella_base::outcome;
namespace fal = quorvella_gen::fal;
using quorvella_base::Secret;

constexpr std::string_view fal_entry = "fal";
constexpr std::string_view fal_refused = "The keyring didn't let Quorvella save your key. Allow it, then try again.";
constexpr std::string_view assistant_refused =
    "The keyring didn't let Quorvella save your assistant key. Allow it, then try again.";
constexpr std::string_view unknown_provider = "Choose OpenAI, Anthropic, Gemini, or OpenRouter";

JsonAnswer done() { return outcome::success(boost::json::value(nullptr)); }

std::string removal_failed(std::string_view which, std::string_view why) {
  return fmt::format("The keyring couldn't remove the {} key: {}", which, why);
}

bool known_provider(std::string_view provider) {
  for (std::string_view p : state::providers) {
    if (p == provider) return true;
  }
  return false;
}

JsonAnswer key_needed(Args&, const api::Core& core) { return as_reply(api::key_needed(core)); }
JsonAnswer key_refused(Args&, const api::Core& core) { return as_reply(api::key_refused(core)); }
JsonAnswer has_fal_key(Args&, const api::Core& core) { return as_reply(api::has_fal_key(core)); }

// The keyring's work on the pool: the client is made before the keyring is touched, so a key
// fal could never be sent with isn't stored to fail at every start. A removal stops the key's
// use at once, even when the keyring couldn't delete the entry.
asio::awaitable<JsonAnswer> set_fal_key(Args& a, Ctx& ctx) {
  auto typed = a.need<std::string>("key");
  if (!a) co_return a.refusal();
  std::shared_ptr<const quorvella_core::account::Secrets> keyring = ctx.services.keyring;
  if (!keyring) {
    spdlog::error("a command's work stopped: {} has no keyring", ctx.command);
    co_return outcome::failure(api::Sentence{std::string(went_wrong)});
  }
  fal::FalSettings settings = ctx.services.fal ? *ctx.services.fal : fal::FalSettings::build();
  Secret key(std::string(quorvella_core::common::text::trim(typed)));
  auto ex = ctx.runtime.executor();
  std::function<JsonAnswer(const api::Core&)> body = [key = std::move(key), keyring, settings = std::move(settings),
                                                      ex](const api::Core& core) -> JsonAnswer {
    if (key.reveal().empty()) {
      (void)keyring->remove(fal_entry);
      state::KEYCHAIN_REFUSED.store(false, std::memory_order_release);
      core.runner.set_fal(std::nullopt);
      return done();
    }
    auto client = fal::FalClient::make(ex, std::string(key.reveal()), settings);
    if (!client) return outcome::failure(api::Sentence{api::sentence_for(std::move(client).error())});
    auto stored = keyring->set(fal_entry, key.reveal());
    if (!stored) {
      spdlog::warn("the keyring refused to save the fal key: {}", stored.error());
      return outcome::failure(api::Sentence{std::string(fal_refused)});
    }
    state::KEYCHAIN_REFUSED.store(false, std::memory_order_release);
    core.runner.set_fal(std::move(client).value());
    core.runner.key_replaced();
    return done();
  };
  co_return co_await blocking(ctx, std::move(body));
}

// The provider is checked here, the keyring worked on the pool, and the page told back here.
asio::awaitable<JsonAnswer> set_assistant_key(Args& a, Ctx& ctx) {
  auto provider = a.need<std::string>("provider");
  auto typed = a.need<std::string>("key");
  if (!a) co_return a.refusal();
  if (!known_provider(provider)) co_return outcome::failure(api::Sentence{std::string(unknown_provider)});
  std::shared_ptr<const quorvella_core::account::Secrets> keyring = ctx.services.keyring;
  if (!keyring) {
    spdlog::error("a command's work stopped: {} has no keyring", ctx.command);
    co_return outcome::failure(api::Sentence{std::string(went_wrong)});
  }
  Secret key(std::string(quorvella_core::common::text::trim(typed)));
  std::function<JsonAnswer(const api::Core&)> body = [provider, key = std::move(key),
                                                      keyring](const api::Core& core) -> JsonAnswer {
    const std::string entry = "assistant:" + provider;
    if (key.reveal().empty()) {
      auto removed = keyring->remove(entry);
      if (!removed) return outcome::failure(api::Sentence{removal_failed(provider, removed.error())});
      if (core.assistant) core.assistant->set_api_key(provider, std::nullopt);
      return done();
    }
    auto stored = keyring->set(entry, key.reveal());
    if (!stored) return outcome::failure(api::Sentence{std::string(assistant_refused)});
    if (core.assistant) core.assistant->set_api_key(provider, key);
    return done();
  };
  JsonAnswer reply = co_await blocking(ctx, std::move(body));
  if (reply) ctx.core->hub.send(quorvella_core::hub::events::SettingsChanged{});
  co_return reply;
}

constexpr Handler rows[] = {
    {"key_needed", key_needed},
    {"key_refused", key_refused},
    {"has_fal_key", has_fal_key},
    {"set_fal_key", nullptr, set_fal_key},
    {"set_assistant_key", nullptr, set_assistant_key},
};

}  // namespace
}  // namespace keys_room

const std::span<const Handler> keys_handlers = keys_room::rows;

}  // namespace quorvella_app::commands
