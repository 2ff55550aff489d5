// A film made on this computer before anyone signed in, brought into the account with "Bring in"
// in its own Generate view over the real program: signed in at the local API server, the sync
// engine, its doorbell and the bring-in driver running as the composition root starts them. A
// film whose id the account has already (another computer of this person brought it in) can't
// take new ids while the window shows it: it comes in as a copy once the window has left it.

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"

namespace {

using quorvella_test::Page;
using quorvella_test::spin_until;

constexpr const char* composer_status =
    R"js(return document.querySelector("[data-composer] .composer-status")?.innerText ?? "no composer";)js";

class BringPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    local_film_signed_in();
    if (HasFatalFailure()) return;
    user = q("SELECT value FROM settings WHERE key = 'user_id'");
    syncing = true;
  }

  // "Bring in" under the composer, once it offers it; a check run again meanwhile may draw the
  // line afresh, so the press is tried until it lands.
  void press_bring_in(Page& page) {
    ASSERT_TRUE(page.until(R"js((() => {
      const b = [...document.querySelectorAll("[data-composer] .composer-status button")].find((e) => e.textContent.trim() === "Bring in");
      b?.click();
      return !!b;
    })())js"))
        << page.eval(composer_status);
  }

  // The film's bring-in as the core has it, under its new id after a fork too: its state and
  // the film's account ("-" for none).
  std::string brought() const {
    return q(fmt::format("SELECT b.state || ' ' || coalesce(p.account_id, '-') FROM bring_ins b JOIN projects p ON "
                         "p.id = b.project_id WHERE b.project_id = '{0}' OR b.copy_of = '{0}'",
                         film));
  }
  bool in_account(double seconds) {
    return spin_until([&] { return brought() == "sending " + user || brought() == "done " + user; }, seconds);
  }
  int claims() const {
    int n = 0;
    for (const auto& r : server->requests()) n += r.path == "/v1/projects/claim";
    return n;
  }
  std::string rows() const {
    return q("SELECT group_concat(project_id || ' ' || state || ' ' || tries || ' ' || coalesce(error, '-'), '; ') "
             "FROM bring_ins");
  }

  std::string user;
};

TEST_F(BringPage, BringInPressedInGenerateWhileSyncRunsPutsTheFilmInTheAccountAtOnce) {
  start([&](Page& page) {
    open_local_generate(page);
    if (HasFatalFailure()) return;
    page.snapshot("program-bring-in-offered");
    const auto pressed = std::chrono::steady_clock::now();
    press_bring_in(page);
    if (HasFatalFailure()) return;

    // Claimed, then moved in at the driver's next step: nothing waits for the sync loop's timer.
    EXPECT_TRUE(in_account(20)) << brought() << " | " << rows();
    EXPECT_EQ(q(fmt::format("SELECT copy_of IS NULL FROM bring_ins WHERE project_id = '{}'", film)), "1");
    const bool free = page.until(
        R"js(!document.querySelector("[data-composer] [data-blocker=bring_in], [data-composer] [data-blocker=bringing]"))js");
    EXPECT_TRUE(free) << page.eval(composer_status);
    std::printf("bring in: the composer free %lld ms after the press\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - pressed)
                                           .count()));
    page.snapshot("program-bring-in-in");
  });
}

TEST_F(BringPage, AFilmTheAccountHasAlreadyComesInAsACopyOnceTheWindowLeavesIt) {
  start([&](Page& page) {
    open_local_generate(page);
    if (HasFatalFailure()) return;
    // The account gets a film under this film's id, as another computer of this person would
    // bring in its copy of the same folder: the claim is answered "not ours".
    server->add_film(film, user);
    press_bring_in(page);
    if (HasFatalFailure()) return;

    // Shown in the window, it keeps its ids and waits: claimed again at the next step, not forked.
    ASSERT_TRUE(spin_until([&] { return claims() >= 2; })) << rows();
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-composer] [data-blocker=bringing]"))js"))
        << page.eval(composer_status);
    EXPECT_EQ(brought(), "waiting -");

    // Home: the window shows no film, so the driver forks it and brings the copy in.
    ASSERT_TRUE(page.click("button.all-projects"));
    ASSERT_TRUE(in_account(20)) << brought() << " | " << rows();
    const std::string copy = q(fmt::format("SELECT project_id FROM bring_ins WHERE copy_of = '{}'", film));
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(q(fmt::format("SELECT name FROM projects WHERE id = '{}'", copy)).rfind("Harbour from ", 0), 0u);
    EXPECT_EQ(q(fmt::format("SELECT count(*) FROM projects WHERE id = '{}'", film)), "0");
    EXPECT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", copy)))
        << page.eval("return document.body.innerText.slice(0, 400);");
    page.snapshot("program-bring-in-copy");
  });
}

}  // namespace
