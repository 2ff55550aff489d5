// Signing in and out from the program's own page, against the local server, the sign-in kept in
// a real keyring from one start to the next. These run only inside tests/support/keyring-session.sh
// (ctest's "page_account").

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/keychain.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

using quorvella_test::Page;

constexpr const char* grace = "grace@example.com";
constexpr const char* secret = "a long enough password";

class AccountPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("QUORVELLA_KEYRING");
    if (mode == nullptr || std::string(mode) != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
    kept = std::make_shared<quorvella_app::state::KeychainSecrets>();
    ProgramPage::SetUp();
  }
  void TearDown() override {
    if (server) (void)kept->remove(cloud.session_key(grace));
  }

  // The sign-in the keyring holds for `grace`, if any.
  bool kept_sign_in() {
    auto got = kept->get(cloud.session_key(grace));
    return got && got.value().has_value();
  }
};

TEST_F(AccountPage, AFirstPasswordSignInMakesTheAccountAndShowsHome) {
  ASSERT_EQ(q("SELECT count(*) FROM settings WHERE key = 'user_id'"), "0");
  start([&](Page& page) {
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-screen=sign-in][data-state=idle]"))js"))
        << page.eval(R"js(return document.querySelector("[data-screen]")?.dataset.state;)js");
    page.snapshot("program-sign-in");
    EXPECT_EQ(sign_in_from_form(page, grace, secret), "app");
    // Home, with the new account's button in its header.
    ASSERT_TRUE(page.until(R"js(document.querySelector("button.account"))js"));
    EXPECT_EQ(page.eval(R"js(return document.querySelector("button.account").getAttribute("aria-label");)js"),
              "\"grace\"");
    // The photo the server keeps for the new user, through the media scheme.
    EXPECT_TRUE(page.until(R"js(document.querySelector("img.account-face")?.naturalWidth > 0)js"));
    page.snapshot("program-home");
  });
  // The server made the user at this first sign-in; the folder is the account's and the sign-in
  // is kept.
  EXPECT_EQ(server->count("POST", "/v1/auth/password"), 1u);
  ASSERT_TRUE(account->view().user);
  EXPECT_EQ(account->view().user->email, grace);
  EXPECT_FALSE(q("SELECT value FROM settings WHERE key = 'user_id'").empty());
  EXPECT_TRUE(kept_sign_in());
}

TEST_F(AccountPage, AWrongPasswordSaysSoUnderTheFormAndKeepsIt) {
  ASSERT_TRUE(server->add_user(grace, "the right password"));
  start([&](Page& page) {
    EXPECT_EQ(sign_in_from_form(page, grace, "a wrong password"), "That email or password isn't right.");
    EXPECT_EQ(page.gate(), "sign-in");
    // The form stays, the password ready to be typed over.
    EXPECT_TRUE(page.until(R"js(document.activeElement?.type === "password" &&
                                document.activeElement.selectionEnd - document.activeElement.selectionStart === 16)js"));
    EXPECT_EQ(page.eval(R"js(return document.querySelector("form[data-view=password] input[type=email]").value;)js"),
              "\"grace@example.com\"");
    page.snapshot("program-sign-in-refused");
  });
  EXPECT_EQ(account->view().phase, quorvella_core::account::Phase::signed_out);
  EXPECT_FALSE(kept_sign_in());
}

TEST_F(AccountPage, SignOutInTheAccountMenuReturnsToSignIn) {
  ASSERT_EQ(signed_in_ahead(grace, secret), "ok");
  start([&](Page& page) {
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-gate=app] button.account"))js"));
    ASSERT_TRUE(page.click("button.account"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=menu]"))js"));
    page.snapshot("program-account-menu");
    // Nothing unsent: no question first.
    ASSERT_TRUE(page.click("[role=menu] [role=menuitem]", "Sign out"));
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-screen=sign-in][data-state=idle]"))js"));
    EXPECT_EQ(page.eval(R"js(return document.querySelector("[role=dialog]") === null;)js"), "true");
    // The session ends at the service too.
    EXPECT_TRUE(quorvella_test::spin_until([&] { return server->live_sessions() == 0; }));
  });
  EXPECT_EQ(account->view().phase, quorvella_core::account::Phase::signed_out);
  EXPECT_FALSE(kept_sign_in());
}

TEST_F(AccountPage, ASecondStartFindsTheAccountSignedInAndOpensOnHome) {
  start([&](Page& page) { ASSERT_EQ(sign_in_from_form(page, grace, secret), "app"); });
  const std::string name = account->view().user ? account->view().user->name : "";
  start([&](Page& page) {
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-gate=app] button.account"))js"));
    // Never the sign-in screen, not even for a moment: from the empty window (if it showed at
    // all) straight to home.
    std::vector<std::string> shown = page.gates();
    std::erase(shown, "empty");
    EXPECT_EQ(shown, std::vector<std::string>{"app"});
    EXPECT_EQ(page.eval(R"js(return document.querySelector("button.account").getAttribute("aria-label");)js"),
              "\"" + name + "\"");
  });
  EXPECT_EQ(server->count("POST", "/v1/auth/password"), 1u);
  EXPECT_EQ(account->view().phase, quorvella_core::account::Phase::signed_in);
}

}  // namespace
