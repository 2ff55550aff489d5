#pragma once
// The account as the cloud transport's source of access tokens. Made before the account exists
// and bound to it once; until then it answers as if nobody were signed in.

#include <atomic>
#include <memory>

#include "core/account/account.hpp"
#include "core/sync/net/transport.hpp"

namespace quorvella_core::account {

class SessionToken final : public sync::net::AccessToken {
 public:
  // The first account stays: a later one is dropped.
  void bind(std::shared_ptr<Account> account);

  boost::asio::awaitable<std::optional<sync::net::Headers>> headers() override;
  boost::asio::awaitable<bool> refresh() override;
  bool signed_in() const override;

 private:
  // Written once, then only read: the bound account is never replaced or dropped.
  std::shared_ptr<Account> held_;
  std::atomic<Account*> account_{nullptr};
  std::atomic<bool> binding_{false};
};

}  // namespace quorvella_core::account
