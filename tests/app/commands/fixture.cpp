/*
 * Turns the dispatcher's callbacks into plain return values and builds the surroundings the
 * commands need. A call makes a promise, hands the dispatcher a callback that fulfils it, and
 * blocks on the future for a limited time. The Commands constructor fills a State with the core
 * and a signed-out account, then makes a dispatcher that asks for the State through a function.
 * That is why use_account and unregister can put a new State in place while the dispatcher stays
 * the same.
 */
#include "tests/app/commands/fixture.hpp"

#include "app/update/updates.hpp"

#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "app/startup/core.hpp"
#include "base/json.hpp"

namespace quorvella_test {

namespace account = quorvella_core::account;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;

namespace {

// A timeout is recorded as a test failure without ending the test: the caller gets a default Got,
// with `ok` and `answered` both false, and carries on.
Got wait(std::future<Got> future, std::string_view name, std::chrono::seconds patience = std::chrono::seconds(5)) {
  if (future.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << name << " got no answer within " << patience.count() << " s";
    return Got{};
  }
  return future.get();
}

// The callback shares ownership of the promise, so an answer that comes after the wait has given
// up still finds it alive. It may be called once only: a second set_value throws.
platform::PageCallback recording(const std::shared_ptr<std::promise<Got>>& promise) {
  return platform::PageCallback([promise](bool ok, std::string text) {
    promise->set_value(Got{ok, std::move(text), true});
  });
}

}  // namespace

// Null can mean three things: a failed call, a success whose value is null, or text that is not
// strict JSON. Only the last also fails the test.
boost::json::value Got::value() const {
  if (!ok) return nullptr;
  auto parsed = quorvella_base::json::parse_strict(text);
  if (!parsed) {
    ADD_FAILURE() << "not strict JSON: " << text;
    return nullptr;
  }
  return parsed.value();
}

// The future is taken before the call starts, so an answer given at once, inside invoke, is not
// lost.
Got answer_of(platform::Dispatcher& d, std::string_view name, const boost::json::value& payload,
              std::chrono::seconds patience) {
  auto promise = std::make_shared<std::promise<Got>>();
  auto future = promise->get_future();
  d.invoke(name, payload, recording(promise));
  return wait(std::move(future), name, patience);
}

// The length comes from size(), so zero bytes and invalid UTF-8 in the body are passed on as they
// are. The wait is the default 5 s.
Got answer_of_bytes(platform::Dispatcher& d, std::string_view name, const platform::Headers& headers, std::string body) {
  auto promise = std::make_shared<std::promise<Got>>();
  auto future = promise->get_future();
  const auto* bytes = reinterpret_cast<const std::byte*>(body.data());
  d.invoke_bytes(name, headers, platform::Bytes(bytes, bytes + body.size()), recording(promise));
  return wait(std::move(future), name);
}

// The old XDG_STATE_HOME is kept as an optional, so that a variable that was not set can be told
// from one set to nothing when the destructor puts it back.
Commands::Commands() {
  // "show_logs" makes the logs folder: the test's own, never the person's.
  if (const char* home = std::getenv("XDG_STATE_HOME")) state_home_ = home;
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  register_core();
  // Nobody signed in, and a service that never answers.
  state->manage(make_account(account::CloudConfig::from_env(
      "9.8.7", account::BuiltIn{"https://127.0.0.1:9", "https://127.0.0.1:9/authorize", "client", std::nullopt})));
  // An exit asked for by a command is noted in `exits`, so the test program itself goes on
  // running.
  commands::Services services{[this](int code) { exits.push_back(code); }, opener, {}};
  // The job runs at once on the calling thread, so its effect on the fake window is there when
  // this returns.
  services.with_window = [this](std::function<void(platform::Window&)> job) { job(window); };
  services.with_menu = [this](std::function<void(platform::Menu&)> job) { job(menu); };
  services.relaunch = [this] { ++relaunches; };
  // A function rather than a pointer, because `state` is replaced during tests and a stored
  // pointer would then dangle.
  dispatcher = std::make_unique<commands::Dispatcher>(rt, [this] { return state.get(); }, std::move(services));
}

void Commands::register_core() {
  // Made first in the program's set-up; this one has no host, so a look fails at once.
  state->manage(std::make_shared<quorvella_app::update::Updates>(rt, quorvella_app::update::Config{},
                                                                quorvella_core::update::Timing{},
                                                                quorvella_core::update::Clock::now, nullptr));
  // The fixture owns the core and its run-time; the registered handles only point at them.
  std::shared_ptr<const quorvella_core::api::Core> engines(std::shared_ptr<void>(), &core);
  // An empty owner with a raw pointer counts nothing and deletes nothing, so `rt` has to outlive
  // each State that holds this handle.
  std::shared_ptr<quorvella_core::runtime::Runtime> runtime(std::shared_ptr<void>(), &rt);
  state->manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
      std::make_shared<quorvella_core::hub::Hub>(core.hub), std::move(engines), std::move(runtime)}));
}

// Only makes the account; use_account is what registers it. Accounts made by one fixture share
// `secrets` and the core's database.
std::shared_ptr<account::Account> Commands::make_account(account::CloudConfig config) {
  return account::Account::make(rt, std::move(config), secrets, account_root.path(), "", core.db, [] {});
}

// Starts from an empty State, so the core must be registered again and anything else a test had
// added is gone.
void Commands::use_account(std::shared_ptr<account::Account> account) {
  state = std::make_unique<platform::State>();
  register_core();
  if (account) state->manage(std::move(account));
}

Commands::~Commands() {
  if (state_home_) {
    ::setenv("XDG_STATE_HOME", state_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

Got Commands::call(std::string_view name, const boost::json::value& payload, std::chrono::seconds patience) {
  return answer_of(*dispatcher, name, payload, patience);
}

Got Commands::call_bytes(std::string_view name, const platform::Headers& headers, std::string body) {
  return answer_of_bytes(*dispatcher, name, headers, std::move(body));
}

// The account is fetched before the old State is destroyed and carried over to the new one; the
// core and the updates are not.
void Commands::unregister() {
  auto account = state->get<account::Account>();
  state = std::make_unique<platform::State>();
  if (account) state->manage(std::move(account));
}

}  // namespace quorvella_test
