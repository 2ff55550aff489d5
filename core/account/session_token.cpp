/*
 * Answers the transport's questions about the sign-in from the bound account, reached through an
 * atomic raw pointer that stays null until binding. Headers takes the account's settled answer
 * when there is one, and otherwise awaits a refresh for the generation it was given.
 */
#include "core/account/session_token.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;

void SessionToken::bind(std::shared_ptr<Account> account) {
  // A null account returns before the exchange, so it doesn't use up the one binding.
  if (!account || binding_.exchange(true)) return;
  held_ = std::move(account);
  // Stored after held_, with release order: whoever loads a non-null pointer finds an account that
  // is already owned.
  account_.store(held_.get(), std::memory_order_release);
}

asio::awaitable<std::optional<sync::net::Headers>> SessionToken::headers() {
  Account* account = account_.load(std::memory_order_acquire);
  if (account == nullptr) co_return std::nullopt;
  // A fresh token is answered without a coroutine of the account's.
  auto settled = account->settled_token();
  Renewal r;
  if (auto* now = std::get_if<Renewal>(&settled))
    r = std::move(*now);
  else
    r = co_await account->refresh(std::get<std::uint64_t>(settled));
  std::string token;
  switch (r.kind) {
    case Renewal::Kind::token:
      token = std::move(r.token);
      break;
    case Renewal::Kind::later:
      // A renewal put off for now still gets a header, from the access token in the state.
      token = account->state().locked()->access_token.value_or("");
      break;
    case Renewal::Kind::not_signed_in:
    case Renewal::Kind::ended:
      co_return std::nullopt;
  }
  co_return sync::net::Headers{{"authorization", "Bearer " + token}};
}

bool SessionToken::signed_in() const {
  Account* account = account_.load(std::memory_order_acquire);
  return account != nullptr && account->state().locked()->phase == Phase::signed_in;
}

asio::awaitable<bool> SessionToken::refresh() {
  Account* account = account_.load(std::memory_order_acquire);
  if (account == nullptr) co_return false;
  const std::uint64_t seen = account->state().locked()->generation;
  const Renewal r = co_await account->refresh(seen);
  // "Later" counts as success here too, in step with headers().
  co_return r.kind == Renewal::Kind::token || r.kind == Renewal::Kind::later;
}

}  // namespace quorvella_core::account
