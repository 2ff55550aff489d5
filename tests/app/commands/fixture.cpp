#include "tests/app/commands/fixture.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/startup/core.hpp"
#include "base/json.hpp"

namespace quorvella_test {

namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;

namespace {

Got wait(const std::shared_ptr<std::promise<Got>>& promise, std::future<Got> future, std::string_view name) {
  (void)promise;
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << name << " got no answer within 5 s";
    return Got{};
  }
  return future.get();
}

platform::Answer recording(const std::shared_ptr<std::promise<Got>>& promise) {
  return platform::Answer([promise](bool ok, std::string text) { promise->set_value(Got{ok, std::move(text), true}); });
}

}  // namespace

boost::json::value Got::value() const {
  if (!ok) return nullptr;
  auto parsed = quorvella_base::json::parse_strict(text);
  if (!parsed) {
    ADD_FAILURE() << "not strict JSON: " << text;
    return nullptr;
  }
  return parsed.value();
}

Got answer_of(platform::Dispatcher& d, std::string_view name, const boost::json::value& payload) {
  auto promise = std::make_shared<std::promise<Got>>();
  auto future = promise->get_future();
  d.invoke(name, payload, recording(promise));
  return wait(promise, std::move(future), name);
}

Got answer_of_bytes(platform::Dispatcher& d, std::string_view name, const platform::Headers& headers, std::string body) {
  auto promise = std::make_shared<std::promise<Got>>();
  auto future = promise->get_future();
  d.invoke_bytes(name, headers, std::move(body), recording(promise));
  return wait(promise, std::move(future), name);
}

Commands::Commands() {
  // The fixture owns the core and its run-time; the registered handles only point at them.
  std::shared_ptr<const quorvella_core::api::Core> engines(std::shared_ptr<void>(), &core);
  std::shared_ptr<quorvella_core::runtime::Runtime> runtime(std::shared_ptr<void>(), &rt);
  state->manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
      std::make_shared<quorvella_core::hub::Hub>(core.hub), std::move(engines), std::move(runtime)}));
  dispatcher = std::make_unique<commands::Dispatcher>(
      rt, [this] { return state.get(); },
      commands::Services{[this](int code) { exits.push_back(code); }, opener});
}

Commands::~Commands() = default;

Got Commands::call(std::string_view name, const boost::json::value& payload) {
  return answer_of(*dispatcher, name, payload);
}

Got Commands::call_bytes(std::string_view name, const platform::Headers& headers, std::string body) {
  return answer_of_bytes(*dispatcher, name, headers, std::move(body));
}

void Commands::unregister() { state = std::make_unique<platform::State>(); }

}  // namespace quorvella_test
