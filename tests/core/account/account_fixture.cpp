/*
 * Sets up what an account runs on in the tests: secrets in memory, a local server, a config built
 * from the server's address, a data folder and a clock that stands still. `sign_in` writes the two
 * halves that a start reads, the registry's active address and the secret under its session key,
 * so it and `activate` have to run before `make`. `serve_in` replaces server and config and so
 * comes before both.
 */
#include <gtest/gtest.h>

#include "tests/core/account/account_fixture.hpp"

#include "core/db/time.hpp"

namespace quorvella_test {

namespace account = quorvella_core::account;
namespace folders = quorvella_core::account::folders;
namespace db = quorvella_core::db;

namespace {

// True when this call has to fail. A count of 2 gives two failures and stops at 0; a negative one
// is never used up. A lost exchange loads the current count into `n`, so two threads can't both
// take the last failure.
bool take_failure(std::atomic<int>& count) {
  int n = count.load();
  while (n != 0) {
    if (n < 0) return true;
    if (count.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

quorvella_base::Outcome<std::optional<std::string>, std::string> FakeSecrets::get(std::string_view name) const {
  // Counted before the failure is drawn, so refused calls are in the number too.
  ++gets;
  if (take_failure(failing_gets)) return quorvella_base::outcome::failure(std::string("the keyring is locked"));
  std::lock_guard g(mutex_);
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return quorvella_base::outcome::success(std::optional<std::string>());
  return quorvella_base::outcome::success(std::optional<std::string>(it->second));
}

quorvella_base::Outcome<void, std::string> FakeSecrets::set(std::string_view name, std::string_view value) const {
  ++sets;
  if (take_failure(failing_sets)) return quorvella_base::outcome::failure(std::string("the keyring refused"));
  std::lock_guard g(mutex_);
  values_[std::string(name)] = std::string(value);
  return quorvella_base::outcome::success();
}

quorvella_base::Outcome<void, std::string> FakeSecrets::remove(std::string_view name) const {
  std::lock_guard g(mutex_);
  values_.erase(std::string(name));
  return quorvella_base::outcome::success();
}

std::optional<std::string> FakeSecrets::value(const std::string& name) const {
  std::lock_guard g(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeSecrets::put(const std::string& name, std::string value) {
  std::lock_guard g(mutex_);
  values_[name] = std::move(value);
}

AccountTest::AccountTest() {
  auto started = quorvella_server::Server::start();
  if (!started) throw std::runtime_error(started.error());
  server = std::move(started).value();
  config = account::CloudConfig::from_env("9.8.7", account::BuiltIn{server->base(), "https://sign.in/authorize", "client",
                                                                    server->ca_file()});
  now = db::Instant(std::chrono::seconds(1'800'000'000));
  // The clock reads `now` at each call, so a test moves time by assigning it. It holds `this`,
  // which is why the destructor has to take it out.
  db::set_clock([this] { return now; });
}

AccountTest::~AccountTest() { db::set_clock({}); }

account::CloudConfig config_for(const quorvella_server::Server& server) {
  return account::CloudConfig::from_env(
      "9.8.7", account::BuiltIn{server.base(), server.authorize_url(), "quorvella-local", server.ca_file()});
}

void AccountTest::serve_in(const std::filesystem::path& folder, std::optional<bool> request_bodies) {
  quorvella_server::Options options;
  options.folder = folder;
  options.request_bodies = request_bodies;
  // The old server is gone before the next one starts on the folder.
  server.reset();
  server = quorvella_server::Server::start(options).value();
  config = config_for(*server);
}

folders::Profile AccountTest::ada(std::optional<std::string> name) {
  return folders::Profile{"u1", "ada@example.com", std::move(name), std::nullopt, std::nullopt};
}

void AccountTest::activate(const std::string& email, const std::optional<folders::Profile>& profile) {
  folders::Registry r = folders::Registry::load(dir.path());
  r.active[config.env] = email;
  if (profile) r.profiles[email] = *profile;
  ASSERT_TRUE(r.save(dir.path()));
}

std::string AccountTest::sign_in(std::optional<std::string> name) {
  // `name` is copied here because the next line moves it away.
  std::string token = server->session_for("u1", "ada@example.com", name);
  folders::Profile p = ada(std::move(name));
  p.picture_url = server->picture_url("u1");
  activate(p.email, p);
  secrets->put(config.session_key(p.email), account::stored_text(account::Stored{token, p}));
  return token;
}

std::shared_ptr<account::Account> AccountTest::make(std::optional<db::Db> database) {
  return account::Account::make(rt, config, secrets, dir.path(), "", std::move(database), [this] { ++changes; });
}

void AccountTest::run_void(boost::asio::awaitable<void> task) {
  // The task is a parameter, not a capture, so it lives in the coroutine's frame; the 0 gives
  // `run` a value to return.
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
    co_await std::move(t);
    co_return 0;
  };
  (void)run(wrapped(std::move(task)));
}

}  // namespace quorvella_test
