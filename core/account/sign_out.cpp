// Signing out: local first, then the revocation. The refresh token is kept as a pending
// revocation before the session is forgotten, and delivered until the service answers it. One
// the keyring won't keep stays in memory for this run instead, so a sign-out never silently
// leaves a live token behind; it is never logged or written anywhere.

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

asio::awaitable<void> Account::sign_out() {
  cancel();
  auto self = shared_from_this();
  Account* me = this;
  {
    auto guard = co_await refresh_lock_.lock();
    std::optional<std::string> token;
    std::optional<std::string> email;
    {
      auto g = state_.locked();
      token = g->refresh_token;
      if (g->user) email = g->user->email;
    }
    const std::optional<std::string>* t = &token;
    const std::optional<std::string>* e = &email;
    auto forget = [me, t, e] {
      if (*t && *e) {
        if (auto kept = me->secrets_->set(me->config_.revoke_key(**e), **t); !kept) {
          spdlog::warn("the keyring didn't keep the sign-out's revocation ({}): it is sent from memory",
                       kept.error());
          (*me->unsent_.locked())[**e] = **t;
        }
      }
      if (*e) (void)me->secrets_->remove(me->config_.session_key(**e));
      folders::Registry registry = folders::Registry::load(me->root_);
      registry.active.erase(me->config_.env);
      (void)registry.save(me->root_);
    };
    co_await runtime::spawn_blocking(*pool_, forget);
    set([](State& s) {
      s.phase = Phase::signed_out;
      s.user.reset();
      s.refresh_token.reset();
      s.access_token.reset();
      s.refused.reset();
      s.unpersisted = false;
    });
  }
  co_await send_pending_sign_outs();
}

asio::awaitable<void> Account::send_pending_sign_outs() {
  auto self = shared_from_this();
  Account* me = this;
  auto list = [me] {
    std::vector<std::string> names;
    const folders::Registry registry = folders::Registry::load(me->root_);
    for (const auto& [email, profile] : registry.profiles) {
      names.push_back(me->config_.revoke_key(email));
      if (auto legacy = me->config_.legacy_keys(email)) names.push_back(legacy->second);
    }
    return names;
  };
  const std::vector<std::string> names = co_await runtime::spawn_blocking(*pool_, list);

  auto revoke = [this](std::string token) -> asio::awaitable<bool> {
    json::object body;
    body.emplace("refresh_token", boost::json::string_view(token));
    std::string path = "/v1/auth/signout";
    const Call answer = co_await call(std::move(path), json::value(std::move(body)), std::nullopt);
    co_return answer.kind != Call::Kind::unavailable;
  };

  for (const std::string& name : names) {
    const std::string* n = &name;
    auto get = [me, n] { return me->secrets_->get(*n); };
    auto got = co_await runtime::spawn_blocking(*pool_, get);
    if (!got || !got.value()) continue;
    if (!co_await revoke(std::move(*got.value()))) continue;
    auto remove = [me, n] { (void)me->secrets_->remove(*n); };
    co_await runtime::spawn_blocking(*pool_, remove);
  }

  const std::map<std::string, std::string> held = *unsent_.locked();
  for (const auto& [email, token] : held) {
    if (!co_await revoke(token)) continue;
    auto g = unsent_.locked();
    // A later sign-out of the address may have put a newer token there meanwhile.
    if (auto it = g->find(email); it != g->end() && it->second == token) g->erase(it);
  }
}

}  // namespace quorvella_core::account
