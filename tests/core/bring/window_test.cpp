/*
 * Checks which film the window shows while a film may be forking to a new id. Opening a film
 * records it as the one shown, marks a finished bring-in as seen and waits for a running fork of
 * that film. A fork in turn can't begin on the film that is shown. The tests play the window on a
 * second thread and the fork on their own, and hold back the fork's end until the window is known
 * to wait.
 */
#include "core/bring/window.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/bring/fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace bring = quorvella_core::bring;
using namespace std::chrono_literals;
using quorvella_test::bring::Fixture;

// Without this the fork could end before the other thread asks, and the waiting would go untested.
void wait_for_waiter(const Fixture& f) {
  while (bring::waiting(f.db) == 0) std::this_thread::sleep_for(1ms);
}

TEST(BringWindow, OpeningWithoutAForkMarksAFilmThatCameInSeen) {
  Fixture f;
  EXPECT_EQ(bring::opened(f.db, std::nullopt).value(), std::nullopt);
  f.film("prj_a");
  f.film("prj_b");
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at) VALUES "
      "('prj_a', 'acc', 'c1', 'done', 't'), ('prj_b', 'acc', 'c2', 'sending', 't')");
  EXPECT_EQ(bring::opened(f.db, "prj_a").value(), "prj_a");
  EXPECT_EQ(bring::opened(f.db, "prj_b").value(), "prj_b");
  // Only the film whose state is "done" becomes seen; prj_b is still being sent and keeps 0.
  EXPECT_EQ(f.text("SELECT project_id, seen FROM bring_ins ORDER BY project_id"), "prj_a|1,prj_b|0");
  EXPECT_TRUE(bring::is_open(f.db, "prj_b"));
  EXPECT_FALSE(bring::is_open(f.db, "prj_a")) << "a later film replaces the earlier";
  EXPECT_EQ(bring::opened(f.db, std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(bring::is_open(f.db, "prj_b"));
}

// A window asking for a film being forked waits for the fork and is given where it went; a
// fork that ends without a new id, or outlasts the wait, leaves it the id it asked for.
TEST(BringWindow, OpeningWaitsForAForkAndFollowsTheFilm) {
  struct Case {
    bool moves;
    bool ends;
    const char* shown;
  };
  // In turn: the fork moves the film, the fork ends without moving it, and the fork outlasts the
  // wait.
  for (const Case& c : {Case{true, true, "prj_q"}, Case{false, true, "prj_p"}, Case{true, false, "prj_p"}}) {
    Fixture f;
    f.film("prj_q");
    f.seed(
        "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at) VALUES "
        "('prj_q', 'acc', 'c', 'done', 't')");
    auto guard = bring::Forking::begin(f.db, "prj_p");
    ASSERT_TRUE(guard);
    // The fork that ends gets a wait far longer than it needs, so only its end can release the
    // window. The one that doesn't end gets 50 ms, and its guard is still held when the answer
    // comes.
    auto shown = std::async(std::launch::async,
                            [&] { return bring::opened(f.db, std::string("prj_p"), c.ends ? 120s : 50ms).value(); });
    if (c.ends) {
      wait_for_waiter(f);
      // The new id must be told before the guard is dropped, as dropping it ends the fork and lets
      // the window go on.
      if (c.moves) guard->moved("prj_q");
      guard.reset();
    }
    EXPECT_EQ(shown.get(), std::optional<std::string>(c.shown)) << c.shown;
    EXPECT_TRUE(bring::is_open(f.db, c.shown));
    // Following the film counts as opening the new id, so prj_q is the one marked seen.
    if (c.moves && c.ends) {
      EXPECT_FALSE(bring::is_open(f.db, "prj_p"));
      EXPECT_EQ(f.text("SELECT seen FROM bring_ins"), "1");
    }
  }
}

TEST(BringWindow, AForkBeginsOnlyOnAFilmNotShownAndNotForking) {
  Fixture f;
  Fixture other;
  ASSERT_TRUE(bring::opened(f.db, std::string("prj_p")));
  EXPECT_FALSE(bring::Forking::begin(f.db, "prj_p")) << "open in the window";
  EXPECT_TRUE(bring::Forking::begin(other.db, "prj_p")) << "another database";
  // Showing another film frees prj_p for a fork.
  ASSERT_TRUE(bring::opened(f.db, std::string("prj_x")));
  auto first = bring::Forking::begin(f.db, "prj_p");
  ASSERT_TRUE(first);
  EXPECT_FALSE(bring::Forking::begin(f.db, "prj_p")) << "a second fork";
  first->moved("prj_q");
  first.reset();

  // A new fork of the pair forgets where the last one went.
  auto again = bring::Forking::begin(f.db, "prj_p");
  ASSERT_TRUE(again);
  auto shown = std::async(std::launch::async, [&] { return bring::opened(f.db, std::string("prj_p")).value(); });
  wait_for_waiter(f);
  again.reset();
  // Had the move to prj_q been remembered, the window would be sent there.
  EXPECT_EQ(shown.get(), std::optional<std::string>("prj_p"));
}

TEST(BringWindow, CameWithoutIsFalseForOtherPairsAndOnErrors) {
  Fixture f;
  f.seed("INSERT INTO bring_missing (project_id, hash) VALUES ('prj_a', 'h1')");
  EXPECT_TRUE(bring::came_without(*f.db.read(), "prj_a", "h1"));
  EXPECT_FALSE(bring::came_without(*f.db.read(), "prj_a", "h2"));
  EXPECT_FALSE(bring::came_without(*f.db.read(), "prj_b", "h1"));
  // Without its table the query fails, and the failure reads as "no".
  f.seed("DROP TABLE bring_missing");
  EXPECT_FALSE(bring::came_without(*f.db.read(), "prj_a", "h1"));
}

}  // namespace
