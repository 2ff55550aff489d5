/*
 * Checks two questions asked about local films: whether one may start a run, and whether the
 * user's key is still needed. Both depend on rows alone: the signed-in account in `settings`, the
 * film's `account_id` and `deleted_at`, its bring-in row and its runs. Each test therefore changes
 * one row at a time and asks again, so the order of the steps matters.
 */
#include "core/bring/generate.hpp"

#include <gtest/gtest.h>

#include "core/bring/ask.hpp"
#include "core/db/tx.hpp"
#include "tests/core/bring/fixture.hpp"

namespace {

namespace bring = quorvella_core::bring;
using quorvella_test::bring::Fixture;

// Only a `Rejected` error yields its bare text; another kind comes back through `to_string`, so a
// database failure can't pass for the expected refusal.
std::string refusal_of(const Fixture& f, const std::string& film) {
  auto r = bring::refuse_local_run(*f.db.read(), film);
  if (r) return "passes";
  return r.error().is(quorvella_core::Error::Kind::Rejected) ? *r.error().text() : r.error().to_string();
}

TEST(BringGenerate, ALocalFilmGeneratesOnlyOnceOnItsWayIn) {
  Fixture f;
  f.film("prj_a");
  f.film("prj_acc", "'acc_a'");
  EXPECT_EQ(refusal_of(f, "prj_a"), "passes") << "signed out";
  f.sign_in("acc_a");
  EXPECT_EQ(refusal_of(f, "prj_a"), "Only on this computer. Bring it in to generate.");
  ASSERT_TRUE(bring::bring_one(f.db, "prj_a").value());
  EXPECT_EQ(refusal_of(f, "prj_a"), "Bringing in\u2026");
  f.seed("UPDATE bring_ins SET state = 'claimed'");
  EXPECT_EQ(refusal_of(f, "prj_a"), "Bringing in\u2026");
  // The bring-in row is still there as `claimed`; the film's own `account_id` is what lifts the
  // refusal.
  f.seed("UPDATE projects SET account_id = 'acc_a' WHERE id = 'prj_a'");
  EXPECT_EQ(refusal_of(f, "prj_a"), "passes");
  EXPECT_EQ(refusal_of(f, "prj_acc"), "passes");
  EXPECT_EQ(bring::local_generate(*f.db.read(), "prj_none").value(), std::nullopt);

  // A film still waiting for another account may not generate for this one.
  f.film("prj_b");
  f.seed("INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_b', 'acc_a', 'c', 't')");
  // `sign_in` replaces the stored account, leaving the row of `acc_a` behind. The answer is
  // `false`, unlike the `nullopt` of an unknown film.
  f.sign_in("acc_b");
  EXPECT_EQ(bring::local_generate(*f.db.read(), "prj_b").value(), std::optional<bool>(false));
}

TEST(BringGenerate, TheKeyIsNeededWhileALocalFilmOutOfTheTrashRuns) {
  Fixture f;
  EXPECT_TRUE(bring::key_needed(f.db).value()) << "signed out";
  f.sign_in("acc_a");
  EXPECT_FALSE(bring::key_needed(f.db).value());
  f.film("prj_a");
  f.run("run_1", "prj_a", "collect_failed");
  EXPECT_FALSE(bring::key_needed(f.db).value());
  f.film("prj_b");
  f.seed("UPDATE projects SET deleted_at = 't' WHERE id = 'prj_b'");
  f.run("run_2", "prj_b", "running");
  EXPECT_FALSE(bring::key_needed(f.db).value()) << "in the Trash";
  f.seed("UPDATE projects SET deleted_at = NULL WHERE id = 'prj_b'");
  EXPECT_TRUE(bring::key_needed(f.db).value());
  // The run has left `running`, yet still needs the key, unlike the `collect_failed` run of
  // `prj_a`.
  f.seed("UPDATE runs SET status = 'unknown', status_note = 'Paused: add your key in Settings.' WHERE id = 'run_2'");
  EXPECT_TRUE(bring::key_needed(f.db).value()) << "paused for the key";
  f.seed("UPDATE projects SET account_id = 'acc_a' WHERE id = 'prj_b'");
  EXPECT_FALSE(bring::key_needed(f.db).value()) << "an account film";
}

}  // namespace
