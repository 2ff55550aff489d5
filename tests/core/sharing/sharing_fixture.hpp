#pragma once
// The sharing tests: a data folder's database, the local API server in memory with two people
// (Ann, signed in here, and Ben), the sync engine's request as the presses use it over Ann's
// session token, the hub and a count of the engine's wake-ups.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/account/account.hpp"
#include "core/account/session_token.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/context.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/await.hpp"

namespace quorvella_test {

inline constexpr const char* ann = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* ben = "bbbbbbbb-0000-4000-8000-000000000002";

class SharingTest : public Repo {
 protected:
  SharingTest();
  ~SharingTest() override;

  // The operations' core: with the engine, or as with sync off.
  quorvella_core::sharing::Context core(bool engine = true);
  // A film of the account: `role` null stores none (the person's own).
  std::string account_film(const char* role, const std::string& name = "Film");
  // The server's requests to that path prefix so far.
  std::size_t sent(std::string_view method, std::string_view prefix) const { return server->count(method, prefix); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return quorvella_test::await(rt.executor(), std::move(task));
  }
  void run_void(boost::asio::awaitable<void> task);

  quorvella_core::runtime::Runtime rt{2, 16};
  std::unique_ptr<quorvella_server::Server> server;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<quorvella_core::account::Account> account;
  std::shared_ptr<quorvella_core::account::SessionToken> token = std::make_shared<quorvella_core::account::SessionToken>();
  std::shared_ptr<ServiceEngine> engine;
  quorvella_core::hub::Hub hub;
  std::shared_ptr<std::atomic<int>> pokes = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorvella_test
