/*
 * Sends page commands by name through a dispatcher over a real core and turns the callback's
 * answer into a return value. call() waits on a future that the callback fulfils, and call_text()
 * parses its text and goes the same way. A successful answer can then be parsed with value(),
 * while the opener only records its targets under a lock.
 */
#include "tests/app/commands/commands_canvas.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace quorvella_test {

namespace json = boost::json;

json::value Got::value() const {
  if (!ok) throw std::runtime_error("a sentence, not a value: " + text);
  return quorvella_base::json::parse_strict(text).value();
}

quorvella_base::Outcome<void, std::string> KeptOpener::open(const std::string& target) {
  kept_.locked()->push_back(target);
  return quorvella_base::outcome::success();
}

Commands::Commands()
    : dispatcher(rt, [this] { return &state; }, quorvella_app::commands::Services{{}, opener}) {
  state.manage(std::make_shared<quorvella_core::api::Core>(core));
}

Got Commands::call(std::string_view command, const json::value& args) {
  // Shared with the callback, so an answer that comes after the 5 s still finds a live promise.
  auto answered = std::make_shared<std::promise<Got>>();
  auto got = answered->get_future();
  dispatcher.invoke(command, args, quorvella_app::platform::Answer([answered](bool ok, std::string text) {
                      answered->set_value(Got{ok, std::move(text)});
                    }));
  if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << command << " gave no answer within 5 s";
    return Got{false, "no answer"};
  }
  return got.get();
}

Got Commands::call_text(std::string_view command, std::string_view args) {
  return call(command, quorvella_base::json::parse_strict(args).value());
}

}  // namespace quorvella_test
