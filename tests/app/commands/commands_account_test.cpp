// The sign-in and account commands through the dispatcher, on a real core and a real account
// against the local server in memory: what each answers, what it opens, and what it asks of the
// window after a sign-in.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace account = quorvella_core::account;
using quorvella_test::Got;

// Starts a server that allows sign-up and an account set up to talk to it, both fresh for each
// test.
class AccountCommands : public quorvella_test::Commands {
 protected:
  AccountCommands() {
    auto started = quorvella_server::Server::start();
    // A constructor can't use gtest's ASSERT macros, which return from the function, so a failed
    // start throws.
    if (!started) throw std::runtime_error(started.error());
    server = std::move(started).value();
    server->allow_sign_up(true);
    config = quorvella_test::config_for(*server);
    // Both links go in before the account is made from this config.
    config.privacy = "https://privacy.example/";
    config.terms = "https://terms.example/";
    signed_in = make_account(config);
    use_account(signed_in);
  }

  Got password(const std::string& email, const std::string& pass) {
    return call("sign_in_password", {{"email", email}, {"password", pass}}, std::chrono::seconds(20));
  }
  std::string phase(const Got& got) { return std::string(got.value().at("phase").as_string()); }

  std::unique_ptr<quorvella_server::Server> server;
  // Kept so that a test can copy it and change a field before making another account.
  account::CloudConfig config;
  std::shared_ptr<account::Account> signed_in;
};

// One set of arguments serves all eight commands. It holds a valid link name, "terms", so the
// empty opener shows that the missing account is what stops the link.
TEST_F(AccountCommands, WithoutAnAccountEachRowSaysSo) {
  use_account(nullptr);
  for (const char* command : {"sign_in", "sign_in_password", "sign_in_reopen", "sign_in_cancel", "sign_out",
                              "account_state", "open_account_link", "unsaved_changes"}) {
    EXPECT_EQ(call(command, {{"email", "a@b.c"}, {"password", "p"}, {"which", "terms"}}).said(),
              "state not managed for field `a` on command `" + std::string(command) +
                  "`. You must call `.manage()` before using this command");
  }
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(AccountCommands, AccountStateIsTheAccountsView) {
  EXPECT_EQ(call("account_state").value(), account::to_json(signed_in->view()));
  EXPECT_EQ(call("unsaved_changes").text, "0");
}

// Nobody adds Ada to the server first; she gets in because the fixture allows sign-up. The window
// calls are compared as a whole list, so a changed order or an extra call fails.
TEST_F(AccountCommands, APasswordSignInHereBringsTheWindowForwardInOrder) {
  const Got got = password("ada@example.com", "correct horse");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(phase(got), "signed_in");
  EXPECT_EQ(got.value().at("user").at("email"), "ada@example.com");
  EXPECT_EQ(window.calls(), (std::vector<std::string>{"deiconify", "show", "present"}));
  EXPECT_EQ(relaunches, 0);
  EXPECT_EQ(call("account_state").value(), got.value());

  const Got out = call("sign_out", {}, std::chrono::seconds(20));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(phase(out), "signed_out");
  EXPECT_TRUE(out.value().at("user").is_null());
}

TEST_F(AccountCommands, AWrongPasswordIsItsSentenceAndAsksNothingOfTheWindow) {
  // Ada has to exist already: with sign-up allowed, an unknown email would be signed in whatever
  // its password.
  ASSERT_TRUE(server->add_user("ada@example.com", "right"));
  const Got got = password("ada@example.com", "wrong");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "That email or password isn't right.");
  EXPECT_TRUE(window.calls().empty());
  EXPECT_EQ(phase(call("account_state")), "signed_out");
}

// Ada's sign-in takes the data folder, and signing out doesn't give it up. Grace's sign-in then
// asks for one relaunch instead of bringing the window forward, so the three window calls are
// still Ada's.
TEST_F(AccountCommands, ASignInIntoAnotherAccountsFolderStartsAgainAndStillAnswersTheView) {
  ASSERT_TRUE(password("ada@example.com", "one").ok);
  ASSERT_TRUE(call("sign_out", {}, std::chrono::seconds(20)).ok);
  const Got other = password("grace@example.com", "two");
  ASSERT_TRUE(other.ok) << other.text;
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(window.calls(), (std::vector<std::string>{"deiconify", "show", "present"})) << "only the first";
  EXPECT_TRUE(other.value().is_object());
}

TEST_F(AccountCommands, NothingWaitsToBeReopenedOrCancelled) {
  EXPECT_EQ(call("sign_in_reopen").text, "null");
  EXPECT_EQ(call("sign_in_cancel").text, "null");
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(AccountCommands, ABrowserSignInGivenUpAnswersTheViewAndLeavesTheWindowAlone) {
  auto promise = std::make_shared<std::promise<Got>>();
  auto future = promise->get_future();
  // Invoked directly because this answer comes only after the cancel below, and call() would block
  // waiting for it. The callback shares ownership of the promise, so a late answer still has one
  // to set if an assertion ends the test early.
  dispatcher->invoke("sign_in", json::object{},
                     quorvella_app::platform::PageCallback([promise](bool ok, std::string text) {
                       promise->set_value(Got{ok, std::move(text), true});
                     }));
  // It waits once the page is open.
  for (int i = 0; i < 500 && opener->opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 500 waits of 10 ms, about 5 s, so a page that never opens fails here
  // instead of hanging.
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_EQ(phase(call("account_state")), "waiting");
  EXPECT_EQ(call("sign_in_reopen").text, "null");
  EXPECT_EQ(opener->opened().size(), 2u);
  // Reopening shows the same address again, so the sign-in already waiting is the one that goes
  // on.
  EXPECT_EQ(opener->opened()[0], opener->opened()[1]);
  EXPECT_EQ(call("sign_in_cancel").text, "null");
  // The cancel itself answers null; the view goes to the sign_in call that was still pending.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Got got = future.get();
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(phase(got), "signed_out");
  EXPECT_TRUE(window.calls().empty());
  EXPECT_EQ(relaunches, 0);
}

// Names are matched exactly, so a capital letter, a trailing space and an empty name all open
// nothing, yet still answer null as a good name does.
TEST_F(AccountCommands, OnlyTheExactLinkNamesOpenAndAFailingBrowserOnlyLogs) {
  for (const char* which : {"Privacy", "terms ", "", "about"}) {
    EXPECT_EQ(call("open_account_link", {{"which", which}}).text, "null") << which;
  }
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(call("open_account_link", {{"which", "privacy"}}).text, "null");
  EXPECT_EQ(call("open_account_link", {{"which", "terms"}}).text, "null");
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://privacy.example/", "https://terms.example/"}));
  // An unknown string is accepted and ignored, but a number can't be read as a name and fails the
  // call.
  EXPECT_EQ(call("open_account_link", {{"which", 5}}).ok, false);

  quorvella_test::LogCapture log;
  opener->refuse("no browser");
  // The page gets null even when the browser refuses; the reason shows up only in the log, once.
  EXPECT_EQ(call("open_account_link", {{"which", "terms"}}).text, "null");
  EXPECT_EQ(log.count("couldn't open the browser: no browser"), 1);
}

TEST_F(AccountCommands, ALinkWithoutAnAddressOpensNothing) {
  auto bare = config;
  bare.privacy.reset();
  bare.terms.reset();
  use_account(make_account(bare));
  const Got view = call("account_state");
  // The view reports a missing address as false, and asking for that link anyway is no error.
  EXPECT_EQ(view.value().at("privacy"), false);
  EXPECT_EQ(call("open_account_link", {{"which", "privacy"}}).text, "null");
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
