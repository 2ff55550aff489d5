#pragma once
// A real core on a temporary data folder behind the page's dispatcher: every call goes in by
// name with its JSON arguments and waits for the one answer.

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/commands/dispatch.hpp"
#include "app/platform/opener.hpp"
#include "app/platform/state.hpp"
#include "core/locks/locked.hpp"
#include "tests/core/api/fixture.hpp"

namespace quorvella_test {

struct Got {
  bool ok = false;
  std::string text;  // the answer's JSON text, or the sentence
  // The answer parsed; throws for a sentence.
  boost::json::value value() const;
};

// Keeps what it was asked to open and opens nothing.
class KeptOpener final : public quorvella_app::platform::Opener {
 public:
  quorvella_base::Outcome<void, std::string> open(const std::string& target) override;
  std::vector<std::string> targets() const { return *kept_.locked(); }

 private:
  mutable quorvella_core::locks::Locked<std::vector<std::string>> kept_;
};

class Commands : public Facade {
 public:
  Commands();

  // Waits up to 5 s; a missing answer fails the test and reads as the sentence "no answer".
  Got call(std::string_view command, const boost::json::value& args = boost::json::object());
  // The arguments as the page's text.
  Got call_text(std::string_view command, std::string_view args);

  std::shared_ptr<KeptOpener> opener = std::make_shared<KeptOpener>();
  quorvella_app::platform::State state;
  quorvella_app::commands::Dispatcher dispatcher;
};

}  // namespace quorvella_test
