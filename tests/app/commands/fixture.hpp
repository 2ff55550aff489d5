#pragma once
// The page's commands through the real dispatcher on a real core (a temporary data folder): a
// call answers what the page would receive, waiting at most 5 s.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "core/account/account.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/fakes/opener.hpp"
#include "tests/fakes/shell/recording.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

// One answer as the bridge delivers it: the JSON text of the value, or the sentence.
struct Got {
  bool ok = false;
  std::string text;
  bool answered = false;

  // The value read back with the strict reader (null for a failure).
  boost::json::value value() const;
  // "ok" for a value, else the sentence.
  std::string said() const { return ok ? std::string("ok") : text; }
};

// Calls one dispatcher and waits for its answer.
// `patience`: how long to wait before the call counts as never answered.
Got answer_of(quorvella_app::platform::Dispatcher& d, std::string_view name, const boost::json::value& payload,
              std::chrono::seconds patience = std::chrono::seconds(5));
Got answer_of_bytes(quorvella_app::platform::Dispatcher& d, std::string_view name,
                    const quorvella_app::platform::Headers& headers, std::string body);

class Commands : public Facade {
 public:
  Commands();
  ~Commands() override;

  Got call(std::string_view name, const boost::json::value& payload = boost::json::object{},
           std::chrono::seconds patience = std::chrono::seconds(5));
  Got call_bytes(std::string_view name, const quorvella_app::platform::Headers& headers, std::string body);
  // Takes the core away: later calls find no `Core` registered.
  void unregister();
  // The account the account rows fetch in place of the one registered at start (signed out, its
  // service unreachable); none leaves only the core registered.
  void use_account(std::shared_ptr<quorvella_core::account::Account> account);
  // An account on this core's database, its sign-in kept by `secrets`, in the folder "" of
  // `account_root`.
  std::shared_ptr<quorvella_core::account::Account> make_account(quorvella_core::account::CloudConfig config);

  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::vector<int> exits;  // exit codes asked for
  FakeWindow window;       // "main", its requests made at once
  FakeMenu menu;           // the application's menu, its changes made at once
  int relaunches = 0;
  TempDir account_root;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::unique_ptr<quorvella_app::platform::State> state = std::make_unique<quorvella_app::platform::State>();
  std::unique_ptr<quorvella_app::commands::Dispatcher> dispatcher;

 private:
  void register_core();
  std::optional<std::string> state_home_;
};

}  // namespace quorvella_test
