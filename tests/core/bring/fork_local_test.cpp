/*
 * Checks when `fork_local` gives a local film a new id, freeing the old one for the account's
 * film. The first test breaks one condition at a time and expects a refusal that leaves no trace.
 * The second starts from a film that is open, closes it, forks it and follows its rows to the new
 * id.
 */
#include "core/bring/drive/fork_local.hpp"

#include <gtest/gtest.h>

#include "core/bring/window.hpp"
#include "tests/core/bring/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace bring = quorvella_core::bring;
using quorvella_test::bring::Fixture;

// A local film steps aside only when nothing else has a claim on it now.
TEST(BringForkLocal, RefusesWhileTheFilmIsNotFreeToFork) {
  struct Case {
    const char* what;
    std::string seed;
  };
  for (const Case& c : {
           Case{"no such film", "DELETE FROM projects"},
           Case{"an account film", "UPDATE projects SET account_id = 'acc_a'"},
           Case{"a run queued", "UPDATE runs SET status = 'queued'"},
           Case{"a video running", "UPDATE runs SET status = 'running', media = 'video'"},
           Case{"waiting for this account",
                "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_a', 'acc_a', 'c', "
                "'t')"},
           Case{"claimed for this account",
                "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at) VALUES ('prj_a', 'acc_a', "
                "'c', 'claimed', 't')"},
       }) {
    // A fresh database for each case, so one case's change can't cause the next one's refusal. The
    // finished run doesn't block by itself; it is there for the run cases to update.
    Fixture f;
    f.film("prj_a");
    f.run("run_1", "prj_a", "done");
    f.seed(c.seed);
    quorvella_test::LogCapture log;
    auto got = bring::fork_local(f.db, "prj_a", "acc_a");
    // A refusal is a success holding `nullopt`, not an error, so both are checked.
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got.value(), std::nullopt) << c.what;
    EXPECT_EQ(f.text("SELECT count(*) FROM settings WHERE key LIKE 'bring_fork:%'"), "0") << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
}

TEST(BringForkLocal, AFreeFilmBecomesItsOwnCopyAndItsRowFollows) {
  Fixture f;
  f.film("prj_a");
  f.film("prj_b");
  f.run("run_1", "prj_a", "done");
  // The row waits for `acc_z` while the fork is asked for `acc_a`. The same row under `acc_a`
  // would refuse, as the table above shows.
  f.seed("INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_a', 'acc_z', 'c', 't')");
  ASSERT_TRUE(bring::opened(f.db, std::string("prj_a")));
  EXPECT_EQ(bring::fork_local(f.db, "prj_a", "acc_a").value(), std::nullopt) << "open in the window";
  ASSERT_TRUE(bring::opened(f.db, std::nullopt));

  // Capture starts after the refused call, so the single line expected below belongs to the fork.
  quorvella_test::LogCapture log;
  auto to = bring::fork_local(f.db, "prj_a", "acc_a");
  ASSERT_TRUE(to) << to.error().to_string();
  ASSERT_TRUE(to.value());
  EXPECT_EQ(f.text("SELECT project_id, account_id, claim_id FROM bring_ins"), *to.value() + "|acc_z|c");
  EXPECT_EQ(f.text("SELECT project_id FROM runs"), *to.value());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "info: bring in: the account has this computer's project's id: it is its own copy here "
            "now, and the account's comes down (from=prj_a, to=" +
                *to.value() + ")");
}

}  // namespace
