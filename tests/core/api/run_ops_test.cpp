// Run operations on a real core: cancelling a local run in each status (with fal's answers and
// its refused connections), cancelling a service press the service never heard of, confirm,
// retry, decline and cancel of a run whose read failed, the assistant's notes on its cards, and
// the list limits.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/run_ops.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/repo/chats.hpp"
#include "core/runs/notes.hpp"
#include "gen/press/press.hpp"
#include "tests/core/api/press.hpp"
#include "tests/support/await.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace api = quorvella_core::api;
namespace cg = quorvella_core::cloud_gen;
namespace notes = quorvella_core::runs::notes;
using quorvella_test::Scripted;
using quorvella_test::Press;
using Call = quorvella_server::Server::Call;
using namespace std::chrono_literals;

using quorvella_test::said;

class Runs : public Press {
 protected:
  // A run in `status` whose request fal holds at `base`.
  std::string at_fal(const std::string& status, const std::string& base) {
    const std::string id = run(f.id, f.s01, status);
    sql(fmt::format("UPDATE runs SET status_note = 'before', fal_request_id = 'fal-{0}', fal_status_url = "
                    "'{1}/m/requests/{0}/status', fal_response_url = '{1}/m/requests/{0}', fal_cancel_url = "
                    "'{1}/m/requests/{0}/cancel' WHERE id = '{0}'",
                    id, base));
    return id;
  }
  api::Answer<void> cancel(const std::string& id) {
    return *quorvella_test::await(rt.executor(), quorvella_test::as_you(api::cancel_run(core, id)));
  }
  // A press's runs written as the service path writes them, never sent.
  std::string unsent_press(const std::string& intent) {
    cg::PressRows rows;
    rows.run_ids = {quorvella_gen::press::run_id(quorvella_gen::press::job_intent(intent, 0))};
    rows.intent = intent;
    rows.settings = picture();
    rows.project_id = f.id;
    rows.origin = "user";
    rows.scene_id = f.s01;
    if (auto written = cg::units::press(db(), rows); !written) throw std::runtime_error(written.error().to_string());
    return rows.run_ids.front();
  }
};

TEST_F(Runs, ALocalCancelAnswersByTheRunsStatus) {
  const std::string requested = R"({"status":"CANCELLATION_REQUESTED"})";
  const std::string finished = R"({"status":"ALREADY_COMPLETED"})";
  const struct {
    const char* status;
    std::string fal_says;  // "": fal is not asked
    std::string answer;
    const char* after;
    std::string note;
  } cases[] = {
      {"done", "", "ok", "done", "before"},
      {"failed", "", "ok", "failed", "before"},
      {"collect_failed", "", "ok", "collect_failed", "before"},
      {"cancelled", "", "ok", "cancelled", "before"},
      {"collecting", "", "It's already being made; it can't be cancelled now.", "collecting", "before"},
      {"unknown", "",
       "No answer came back, so it can't be cancelled now; it may already have been made and charged.", "unknown",
       "before"},
      {"awaiting_confirm", "", "ok", "cancelled", std::string(notes::never_charged)},
      {"queued", requested, "ok", "cancelled", std::string(notes::making_sure)},
      {"queued", finished, "ok", "cancelled", std::string(notes::may_be_charged)},
      {"running", requested, "ok", "cancelled", std::string(notes::may_be_charged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.fal_says);
    const std::string id = at_fal(c.status, fal.base());
    const std::string put = fmt::format("/m/requests/{}/cancel", id);
    if (!c.fal_says.empty()) fal.script("PUT", put, {Scripted::json(200, c.fal_says)});
    EXPECT_EQ(said(cancel(id)), c.answer);
    EXPECT_EQ(status(id), c.after);
    EXPECT_EQ(note(id), c.note);
    EXPECT_EQ(fal.count("PUT", put), c.fal_says.empty() ? 0U : 1U);
  }
}

TEST_F(Runs, ARunCaughtWhileSendingIsCancelledWithoutAskingFal) {
  const std::string id = at_fal("submitting", fal.base());
  sql(fmt::format("UPDATE runs SET fal_request_id = NULL, fal_cancel_url = NULL WHERE id = '{}'", id));
  EXPECT_EQ(said(cancel(id)), "ok");
  EXPECT_EQ(status(id), "cancelled");
  EXPECT_EQ(fal.count("PUT", "/"), 0U);
}

TEST_F(Runs, RefusedConnectionsAreTriedThreeTimesAndStillCancelLocally) {
  quorvella_test::RawListener refusing({{quorvella_test::RawListener::Step::Kind::reset_before_read, ""}});
  core.runner.set_fal(client_at(refusing.base()));
  const std::string id = at_fal("queued", refusing.base());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(said(cancel(id)), "ok");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(refusing.accepted(), 3U);
  EXPECT_GE(took, 850ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(note(id), notes::may_be_charged);
  EXPECT_EQ(logged("couldn't cancel at fal"), 1);
}

TEST_F(Runs, AServicePressTheServiceNeverHeardOfIsCancelledHereOnly) {
  account();
  const std::string id = unsent_press("never-heard");
  ASSERT_EQ(status(id), "submitting");
  EXPECT_EQ(said(cancel(id)), "ok");
  EXPECT_EQ(status(id), "cancelled");
  EXPECT_EQ(note(id), notes::never_charged);
  EXPECT_EQ(service.count("POST", "/v1/generations/never-heard/abandon"), 1U);
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(fal.count("PUT", "/"), 0U);
}

TEST_F(Runs, AServiceCancelThatKeepsFindingThePressGivesUp) {
  account();
  const std::string id = unsent_press("known");
  service.know("known");
  service.script(Call::cancel, "known", {quorvella_server::Knob::json(404, "{}")});
  EXPECT_EQ(said(cancel(id)), "Offline. Generate when you're back online.");
  EXPECT_EQ(service.count("POST", "/v1/generations/known/cancel"), 3U);
  EXPECT_EQ(status(id), "submitting");
}

TEST_F(Runs, AServiceRefusalOfAStartedPressIsItsSentence) {
  account();
  const std::string id = unsent_press("started");
  sql(fmt::format("UPDATE runs SET status = 'queued' WHERE id = '{}'", id));
  const auto answer = cancel(id);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text, "ok");
  EXPECT_EQ(service.count("GET", "/v1/generations/started"), 0U);
  EXPECT_EQ(status(id), "queued");
}

TEST_F(Runs, AnAccountRunThatDoesntReadIsNeverSentToThisComputersKey) {
  account();
  const std::string id = run(f.id, f.s01, "failed");
  sql(fmt::format("UPDATE runs SET settings_json = 'not settings' WHERE id = '{}'", id));
  EXPECT_EQ(said(api::retry_run(core, id, std::string("again"), std::nullopt)), "Something went wrong. Try again.");
  EXPECT_EQ(said(api::confirm_run(core, id)), "Something went wrong. Try again.");
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");
  EXPECT_TRUE(fal.requests().empty());
  EXPECT_EQ(service.count("POST", "/v1/generations"), 0U);
  // Only a run that isn't there goes to the runner, which names it.
  EXPECT_EQ(said(api::retry_run(core, "run_gone", std::nullopt, std::nullopt)), "That batch no longer exists");
}

// The failing file system comes first, so the core's database opens on it and closes before it.
struct FailingRunDisk {
  quorvella_test::FailingVfs vfs;
};

class FailingReads : public FailingRunDisk, public Runs {};

// A read that fails once (a lock the disk refuses) at every step of confirm and retry in turn:
// an account film's run may fail to go, but never goes to this computer's runner on the person's
// own fal key.
TEST_F(FailingReads, AnAccountRunWhoseReadFailsIsNeverSentFromThisComputer) {
  using quorvella_test::FailingVfs;
  account();
  const std::string card = run(f.id, f.s01, "awaiting_confirm");
  const std::string failed = run(f.id, f.s01, "failed");
  const struct {
    const char* name;
    std::function<std::string()> call;
  } calls[] = {
      {"confirm", [&] { return said(api::confirm_run(core, card)); }},
      {"retry", [&] { return said(api::retry_run(core, failed, std::nullopt, std::nullopt)); }},
  };
  for (const auto& c : calls) {
    int failures = 0;
    for (int nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE(fmt::format("{}, lock {} refused", c.name, nth));
      vfs.fail(FailingVfs::Op::lock, nth, FailingVfs::Failure::io, 1);
      const std::string answer = c.call();
      const bool hit = vfs.failed() > 0;
      vfs.heal();
      if (!hit) break;  // past the call's last lock
      ++failures;
      // The runner would have moved the card itself; the service path cancels it as sent.
      const std::string now = status(card);
      EXPECT_TRUE(now == "awaiting_confirm" || now == "cancelled") << now << ": " << answer;
      sql(fmt::format("UPDATE runs SET status = 'awaiting_confirm' WHERE id = '{}'", card));
    }
    EXPECT_GT(failures, 2) << c.name;
  }
  // A run the runner took would be at fal by now.
  EXPECT_FALSE(eventually([&] { return !fal.requests().empty(); }, 1s));
}

// The same for a service run's decline and cancel: whichever read fails, the run is never handled as
// this computer's own, which would push the decline back to the service and cancel a press while
// sending without telling the service.
TEST_F(FailingReads, AServiceRunWhoseReadFailsIsNeverHandledAsThisComputersOwn) {
  using quorvella_test::FailingVfs;
  account();
  const std::string card = unsent_press("a-card");
  const std::string pressed = unsent_press("a-press");
  const auto reset = [&] {
    sql(fmt::format("UPDATE runs SET status = 'awaiting_confirm' WHERE id = '{}'", card));
    sql(fmt::format("UPDATE runs SET status = 'submitting' WHERE id = '{}'", pressed));
  };
  const struct {
    const char* name;
    std::function<std::string()> call;
  } calls[] = {
      {"decline", [&] { return said(api::decline_run(core, card)); }},
      {"cancel", [&] { return said(cancel(pressed)); }},
  };
  reset();
  for (const auto& c : calls) {
    int failures = 0;
    for (int nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE(fmt::format("{}, lock {} refused", c.name, nth));
      const std::int64_t pushed = outbox();
      const std::size_t abandons = service.count("POST", "/v1/generations/a-press/abandon");
      vfs.fail(FailingVfs::Op::lock, nth, FailingVfs::Failure::io, 1);
      const std::string answer = c.call();
      const bool hit = vfs.failed() > 0;
      vfs.heal();
      EXPECT_EQ(outbox(), pushed) << answer;
      if (status(pressed) == "cancelled") {
        EXPECT_EQ(service.count("POST", "/v1/generations/a-press/abandon"), abandons + 1) << answer;
      }
      reset();
      if (!hit) break;  // past the call's last lock
      ++failures;
    }
    EXPECT_GT(failures, 0) << c.name;
  }
}

// The note goes to the chat that started the run; an assistant's run without one notes nobody.
TEST_F(Runs, OnlyTheAssistantsCardsAreNotedForIt) {
  const std::string chat = quorvella_core::repo::chats::create_chat(db(), f.id, "chat").value().id;
  const std::string mine = run(f.id, f.s01, "awaiting_confirm");
  const std::string its = run(f.id, f.s01, "awaiting_confirm");
  const std::string chatless = run(f.id, f.s01, "awaiting_confirm");
  sql(fmt::format("UPDATE runs SET origin = 'assistant' WHERE id IN ('{}', '{}')", its, chatless));
  sql(fmt::format("UPDATE runs SET conversation_id = '{}' WHERE id = '{}'", chat, its));
  ASSERT_TRUE(api::decline_run(core, mine));
  ASSERT_TRUE(api::decline_run(core, its));
  ASSERT_TRUE(api::decline_run(core, chatless));
  EXPECT_EQ(assistant->notes(), std::vector<std::string>{fmt::format("{} [run {} declined by the operator]", chat, its)});
  EXPECT_EQ(q("SELECT group_concat(kind || ' ' || ref_id, ',') FROM (SELECT kind, ref_id FROM events WHERE kind LIKE "
              "'confirm_%' ORDER BY rowid)"),
            "confirm_declined " + its + ",confirm_declined " + chatless);
  EXPECT_EQ(status(mine), "cancelled");
}

TEST_F(Runs, AServiceRunIsNeitherReconciledNorPolledHere) {
  account();
  const std::string id = unsent_press("asked");
  core.sync = nullptr;
  EXPECT_EQ(said(api::check_again(core, id)), "ok");
  core.sync = engine;
  EXPECT_EQ(said(api::check_again(core, id)), "ok");
  EXPECT_EQ(engine->pokes.load(), 1);
  auto reconciled = quorvella_test::await(rt.executor(), api::reconcile_run(core, id));
  ASSERT_TRUE(reconciled) << reconciled.error().text;
  EXPECT_EQ(reconciled.value(), quorvella_core::runs::Reconciled::cant_tell);
  EXPECT_TRUE(fal.requests().empty());
}

TEST_F(Runs, ListsStopAt200UnlessCatchingUpAfterACursor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 205; ++i) {
    ids.push_back(run(f.id, f.s01, "done", quorvella_test::at(10 + i)));
    image(f.id, ids.back(), f.s01, quorvella_test::at(10 + i));
  }
  EXPECT_EQ(api::list_runs(core, f.id, std::nullopt).value().size(), 200U);
  EXPECT_EQ(api::list_runs(core, f.id, 7).value().size(), 7U);
  EXPECT_EQ(api::scene_runs(core, f.id, f.s01, false, std::nullopt).value().size(), 200U);
  const auto oldest = quorvella_core::repo::runs::RunCursor{quorvella_test::at(10), ids.front()};
  EXPECT_EQ(api::scene_runs_page(core, f.id, f.s01, false, std::nullopt, oldest, std::nullopt).value().size(), 205U);
  EXPECT_EQ(api::scene_runs_page(core, f.id, f.s01, false, std::nullopt, std::nullopt, std::nullopt).value().size(),
            200U);
}

}  // namespace
