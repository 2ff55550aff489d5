#pragma once
// The service keys and the account's saved sign-in, kept in the system's keyring (the Secret
// Service on the session bus) as items addressed by service (the application identifier) and
// account name.

#include <array>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/secrets.hpp"

namespace quorvella_app::state {

// Set when the keyring refused the generation-service key during this run; a later successful
// read clears it.
extern std::atomic<bool> KEYCHAIN_REFUSED;

// The providers whose keys are kept, in the order start-up reads them.
inline constexpr std::string_view providers[] = {"openai", "anthropic", "google", "openrouter"};

// The generation-service key ("fal"), exactly as stored; none when missing, blank or refused.
std::optional<std::string> fal_key();

struct AssistantKey {
  std::optional<std::string> key;
  bool refused = false;
};
// The provider's key ("assistant:" + provider); a provider outside the four is never asked for.
AssistantKey assistant_key(std::string_view provider);

// The keys the start reads, each as the two above answer it, the providers' in their order. One
// connection serves them all: each connection is a session with the service, ten times what
// a read costs, and five of them held the start's main thread for some 60 ms.
struct StartKeys {
  std::optional<std::string> fal;
  std::array<AssistantKey, std::size(providers)> assistants;
};
StartKeys start_keys();

// Holds nothing: every call opens its own connection to the service, from any thread.
class KeychainSecrets final : public quorvella_core::account::Secrets {
 public:
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view name) const override;
  quorvella_base::Outcome<void, std::string> set(std::string_view name, std::string_view value) const override;
  quorvella_base::Outcome<void, std::string> remove(std::string_view name) const override;
};

}  // namespace quorvella_app::state
