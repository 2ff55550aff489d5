/*
 * Checks what a Film keeps for each token: its project and chat, the current turn with its flags,
 * and the calls now running. A token comes from register_token, each new turn replaces the flags
 * of the last, and revoke ends the token for good. The time limit on running calls is tested
 * through set_clock, so no test has to sleep through it.
 */
#include "core/film/film.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>

#include <gtest/gtest.h>

#include <set>

#include "core/runtime/runtime.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/no_random.hpp"

namespace {

namespace film = quorvella_core::film;
namespace runs = quorvella_core::runs;
using namespace std::chrono_literals;

class FilmSurface : public quorvella_test::Repo {
 public:
  // Declared before the Film, which is built from its executor and pool. Members go in reverse
  // order, so this Film handle is dropped while the run-time still exists.
  quorvella_core::runtime::Runtime rt{1};
  std::shared_ptr<film::Film> f = std::make_shared<film::Film>(
      db(), runs::Runner(db(), runs::Timing{}, rt.executor(), rt.blocking()), quorvella_core::hub::Hub());
};

TEST_F(FilmSurface, TokensAreTwoRandomUuidsAndStartWithClearFlags) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = f->register_token("prj", "chat").value();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // A UUID without hyphens has 32 hex digits, with the version at index 12 and the variant at
    // 16. In the second one they stand at 32 + 12 = 44 and 32 + 16 = 48.
    EXPECT_EQ(t[12], '4');
    EXPECT_EQ(t[44], '4');
    EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos) << t;
    EXPECT_NE(std::string("89ab").find(t[48]), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  const std::string t = *seen.begin();
  EXPECT_EQ(f->lookup(t), (film::TokenInfo{"prj", "chat", "", {std::nullopt, false, false}}));
  EXPECT_FALSE(f->lookup("nope"));
  EXPECT_EQ(f->session_start().size(), 30u);
}

// While the system gives no random bytes, a token is an error at once, not a wait for ever. The
// child runs with getrandom answering EIO.
TEST_F(FilmSurface, ATokenFailsWhileNoRandomBytesCome) {
  // The answer comes back as a number because a failed check inside the child wouldn't reach this
  // process. No number at all means the child didn't finish in time.
  const std::optional<int> code = quorvella_test::without_random_bytes([&] {
    auto r = f->register_token("prj", "chat");
    return r ? 1 : r.error().io() && r.error().io()->os_code == EIO ? 0 : 2;
  });
  ASSERT_TRUE(code) << "the token was still waiting for random bytes after 5 s";
  EXPECT_EQ(*code, 0) << "1: a token came; 2: another error; 3: no filter";
}

TEST_F(FilmSurface, TurnsReplaceTheirFlagsAndLookupsAreSnapshots) {
  const std::string t = f->register_token("prj", "chat").value();
  f->begin_turn_with_id(t, "t1", true, "img_1");
  f->set_auto_started(t);
  // Kept across the next turn to show that a lookup is a copy: it still says "t1" after the token
  // has moved to "t2".
  const auto before = f->lookup(t);
  EXPECT_EQ(before->flags, (film::TurnFlags{"img_1", true, true}));
  // A new turn clears the auto-started flag too, so each turn begins with its own claim.
  f->begin_turn_with_id(t, "t2", false, std::nullopt);
  EXPECT_EQ(before->turn, "t1");
  EXPECT_EQ(f->lookup(t), (film::TokenInfo{"prj", "chat", "t2", {std::nullopt, false, false}}));

  f->revoke(t);
  f->revoke(t);
  // A second revoke does nothing, and neither a new turn nor a flag brings the token back.
  f->begin_turn_with_id(t, "t3", true, "img");
  f->set_auto_started(t);
  EXPECT_FALSE(f->lookup(t));
}

TEST_F(FilmSurface, RunningCallsCountPerTokenOnItsClock) {
  auto now = std::chrono::steady_clock::time_point() + 5000s;
  f->set_clock([&] { return now; });
  const std::string a = f->register_token("prj", "a").value(), b = f->register_token("prj", "b").value();
  EXPECT_FALSE(f->tool_running(a));
  EXPECT_FALSE(f->tool_running("unknown"));
  {
    auto one = f->running(a);
    // Held in an optional so that this call can end before the first; the token stays busy until
    // both are gone.
    auto two = std::make_optional(f->running(a));
    EXPECT_TRUE(f->tool_running(a));
    EXPECT_FALSE(f->tool_running(b));
    two.reset();
    EXPECT_TRUE(f->tool_running(a));
    // A call counts as running for less than 600 s: at 599 s it still does, and one second later
    // it no longer does, though its guard is still held.
    now += 599s;
    EXPECT_TRUE(f->tool_running(a));
    now += 1s;
    EXPECT_FALSE(f->tool_running(a));
  }
  EXPECT_FALSE(f->tool_running(a));
  auto again = f->running(a);
  EXPECT_TRUE(f->tool_running(a));
  // The clock refers to the local "now", so it is taken out before that variable goes.
  f->set_clock({});
}

}  // namespace
