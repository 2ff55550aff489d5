#pragma once
// The account's tests: a secret store in memory that can be told to fail, the local API server
// in memory, a run-time, and a data folder whose registry names the active account.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/account/account.hpp"
#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

class FakeSecrets final : public quorvella_core::account::Secrets {
 public:
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view name) const override;
  quorvella_base::Outcome<void, std::string> set(std::string_view name, std::string_view value) const override;
  quorvella_base::Outcome<void, std::string> remove(std::string_view name) const override;

  std::optional<std::string> value(const std::string& name) const;
  void put(const std::string& name, std::string value);

  // Failures to come: each call of the kind fails while its count is above 0 (-1: always).
  mutable std::atomic<int> failing_gets{0};
  mutable std::atomic<int> failing_sets{0};
  mutable std::atomic<int> sets{0};
  mutable std::atomic<int> gets{0};

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> values_;
};

// The account service and its sign-in page on `server`, as ./run.sh builds the program against it.
quorvella_core::account::CloudConfig config_for(const quorvella_server::Server& server);

class AccountTest : public ::testing::Test {
 protected:
  AccountTest();
  ~AccountTest() override;

  // Signed in as user "u1" ("ada@example.com", named `name`) with a session of the server; the
  // saved sign-in's refresh token is answered.
  std::string sign_in(std::optional<std::string> name = "Ada");
  // The registry's active account of this environment, with or without a profile.
  void activate(const std::string& email, const std::optional<quorvella_core::account::folders::Profile>& profile = {});
  std::shared_ptr<quorvella_core::account::Account> make(std::optional<quorvella_core::db::Db> db = {});
  // The server started again, keeping its state in `folder`, and `config` its sign-in's.
  void serve_in(const std::filesystem::path& folder, std::optional<bool> request_bodies = std::nullopt);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return quorvella_test::await(rt.executor(), std::move(task));
  }
  void run_void(boost::asio::awaitable<void> task);

  static quorvella_core::account::folders::Profile ada(std::optional<std::string> name = "Ada");

  TempDir dir;
  std::unique_ptr<quorvella_server::Server> server;
  quorvella_core::account::CloudConfig config;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::atomic<int> changes{0};
  quorvella_core::db::Instant now;
  quorvella_core::runtime::Runtime rt{2, 16};
};

// A knob that resets the connection before the request is read: no answer at all.
inline quorvella_server::Knob unanswered() {
  quorvella_server::Knob k;
  k.reset = quorvella_server::Knob::Reset::before_reading;
  return k;
}

}  // namespace quorvella_test
