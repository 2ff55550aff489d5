#include "core/update/schedule.hpp"

#include <gtest/gtest.h>

namespace {

namespace u = quorvella_core::update;
using std::chrono::seconds;

TEST(UpdateSchedule, DueWhenTheFlagsSay) {
  const u::Instant t0{seconds(1000)};
  struct Case {
    std::string name;
    std::function<void(u::Schedule&)> before;
    seconds not_yet;  // after t0
    seconds due;
  };
  const u::Instant l = t0 + seconds(100);
  const seconds L(100);
  std::vector<Case> cases{
      {"first delay", [](u::Schedule&) {}, seconds(19), seconds(20)},
      {"after nothing", [&](u::Schedule& s) { s.looked(l, u::LookOutcome::nothing()); }, L + seconds(3599),
       L + seconds(3600)},
      {"after a failure", [&](u::Schedule& s) { s.looked(l, u::LookOutcome::failed("x")); }, L + seconds(899),
       L + seconds(900)},
      {"sync says update, after nothing",
       [&](u::Schedule& s) {
         s.sync_state(true);
         s.looked(l, u::LookOutcome::nothing());
       },
       L + seconds(299), L + seconds(300)},
      {"sync says update wins over a failure",
       [&](u::Schedule& s) {
         s.sync_state(true);
         s.looked(l, u::LookOutcome::failed("x"));
       },
       L + seconds(299), L + seconds(300)},
      {"sync left update",
       [&](u::Schedule& s) {
         s.sync_state(true);
         s.looked(l, u::LookOutcome::nothing());
         s.sync_state(false);
       },
       L + seconds(3599), L + seconds(3600)},
  };
  for (const Case& c : cases) {
    u::Schedule s(t0);
    c.before(s);
    EXPECT_FALSE(s.due(t0 + c.not_yet)) << c.name;
    EXPECT_TRUE(s.due(t0 + c.due)) << c.name;
  }

  // "update" 5 s after start asks at once; a repeated "update" doesn't ask again, a new one does.
  u::Schedule s(t0);
  s.sync_state(true);
  EXPECT_TRUE(s.due(t0 + seconds(5)));
  s.looked(t0 + seconds(6), u::LookOutcome::nothing());
  s.sync_state(true);
  EXPECT_FALSE(s.due(t0 + seconds(7)));
  s.sync_state(false);
  s.sync_state(true);
  EXPECT_TRUE(s.due(t0 + seconds(7)));

  // A ready update ends the looking, even when asked.
  s.looked(t0 + seconds(8), u::LookOutcome::ready("1.4.0"));
  s.asked = true;
  EXPECT_FALSE(s.due(t0 + seconds(100000)));
  EXPECT_EQ(s.waiting, "1.4.0");
  s.looked(t0 + seconds(9), u::LookOutcome::failed("x"));
  EXPECT_EQ(s.waiting, "1.4.0");
}

}  // namespace
