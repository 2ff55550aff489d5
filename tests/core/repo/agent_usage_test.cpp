// Assistant usage: validation, one count per report, the budget as stored, this UTC month.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/repo/chat_fixture.hpp"
#include "tests/core/repo/fixed_clock.hpp"

namespace {

namespace agent = quorvella_core::repo::agent;
namespace settings = quorvella_core::repo::settings;
using namespace std::chrono_literals;
using namespace std::chrono;
using quorvella_test::FixedClock;
using quorvella_test::refusal;

// Fixture for usage reports. Tests record some, then read them back through the month's rows or
// through the budget status, which have to agree on what counts.
class AgentUsage : public quorvella_test::Records {
 protected:
  // Source and message tell one report from another. Two calls that keep the defaults are
  // therefore the same report, and a test that wants separate ones has to vary one of them.
  quorvella_core::Result<void> record(const std::string& job, std::int64_t in, std::int64_t out, double usd,
                                      const std::string& source = "turn_1", const std::string& message = "m1",
                                      const std::string& model = "model") {
    return agent::record_agent_usage(db(), "anthropic", model, job, source, message, in, out, usd);
  }
  double spent() { return agent::agent_budget_status(db()).value().spent_usd; }
};

TEST_F(AgentUsage, OnlyKnownJobsAndFiguresThatAreNotNegativeAreRecorded) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* job;
    std::int64_t in, out;
    double usd;
    bool ok;
  } cases[] = {
      {"Chat", 1, 1, 0.1, false},  {"", 1, 1, 0.1, false},      {"chat ", 1, 1, 0.1, false},
      {"chat", 1, 1, -0.01, false}, {"chat", -1, 1, 0.1, false}, {"chat", 1, -1, 0.1, false},
      {"chat", 1, 1, inf, false},  {"chat", 1, 1, -inf, false}, {"chat", 1, 1, std::nan(""), false},
      {"chat", 0, 0, 0, true},     {"brief", 5, 6, 0.25, true}, {"title", 7, 8, 0.5, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new message number for each case keeps a valid report from being taken for a repeat of an
    // earlier one and dropped.
    auto r = record(c.job, c.in, c.out, c.usd, "s", std::to_string(n++));
    EXPECT_EQ(bool(r), c.ok) << c.job << " " << c.in << " " << c.out << " " << c.usd;
    if (!r) {
      EXPECT_EQ(refusal(r.error()), "Invalid assistant usage");
    }
  }
  EXPECT_EQ(q("SELECT job, input_tokens, output_tokens, estimated_usd, user_id FROM agent_api_usage ORDER BY rowid"),
            "chat|0|0|0.0|local,brief|5|6|0.25|local,title|7|8|0.5|local");
  // `_` is a wildcard in LIKE, so it is escaped to match the real underscore. The length of 36 is
  // the four characters of the prefix and 32 more.
  EXPECT_EQ(q("SELECT COUNT(*) FROM agent_api_usage WHERE id LIKE 'use\\_%' ESCAPE '\\' AND length(id) = 36"), "3");
}

TEST_F(AgentUsage, AReportSeenTwiceKeepsItsFirstFiguresAndCountsOnce) {
  ASSERT_TRUE(record("chat", 10, 20, 0.5));
  // The repeat reports success but its figures are dropped. The sums below are 10 + 1 = 11 tokens
  // in, 20 + 2 = 22 out and 0.5 + 0.25 = 0.75 dollars, with no trace of the 99s.
  ASSERT_TRUE(record("chat", 99, 99, 9.0));
  // The same message of another source is another report.
  ASSERT_TRUE(record("chat", 1, 2, 0.25, "turn_2"));
  const auto rows = agent::agent_usage_this_month(db()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (agent::AgentUsageRow{"anthropic", "model", "chat", 11, 22, 0.75}));
  EXPECT_DOUBLE_EQ(spent(), 0.75);
  EXPECT_EQ(quorvella_base::json::write(agent::to_json(rows[0])),
            R"({"provider":"anthropic","model":"model","job":"chat","input_tokens":11,"output_tokens":22,)"
            R"("estimated_usd":0.75})");
}

TEST_F(AgentUsage, TheBudgetIsAFiniteNumberThatIsNotNegativeAsStored) {
  struct Case {
    std::optional<std::string> stored;
    // The whole text must be a finite number of zero or more. Blanks on either side or a trailing
    // sign spoil it, while "1e2" reads as 100. What doesn't qualify counts as a budget of 0 and
    // not as an error, just like an absent setting.
    double budget;
  } cases[] = {
      {std::nullopt, 0}, {"abc", 0},  {"-5", 0},     {"inf", 0},  {"nan", 0}, {"", 0},
      {" 12.5", 0},      {"12.5 ", 0}, {"12.5$", 0}, {"12.5", 12.5}, {"0", 0}, {"1e2", 100},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(settings::set_user_setting(db(), "agent_api_budget_usd", *c.stored));
    } else {
      ASSERT_TRUE(settings::clear_user_setting(db(), "agent_api_budget_usd"));
    }
    auto status = agent::agent_budget_status(db());
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value().budget_usd, c.budget) << (c.stored ? "'" + *c.stored + "'" : "absent");
    EXPECT_EQ(status.value().spent_usd, 0);
  }
}

TEST_F(AgentUsage, TheMonthIsTheClocksUtcMonth) {
  // Half a second before February in UTC; the next report comes three quarters of a second later,
  // on the other side of the boundary. The February sum must leave the first one out.
  FixedClock clock(sys_days{2027y / January / 31}, 23h + 59min + 59s + 500ms);
  ASSERT_TRUE(record("chat", 1, 1, 1.0, "s", "january"));
  clock.set(sys_days{2027y / February / 1}, 250ms);
  ASSERT_TRUE(record("title", 2, 2, 2.0, "s", "february"));
  EXPECT_DOUBLE_EQ(spent(), 2.0);
  const auto rows = agent::agent_usage_this_month(db()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].job, "title");

  // Stamps of every stored form, and the turn of a year.
  sql("INSERT INTO agent_api_usage (id, user_id, provider_id, model_id, job, source_id, message_id, input_tokens, "
      "output_tokens, estimated_usd, created_at) VALUES "
      "('u1', 'local', 'p', 'm', 'chat', 'x', '1', 0, 0, 4, '2027-02-28T23:59:59Z'),"
      "('u2', 'local', 'p', 'm', 'chat', 'x', '2', 0, 0, 8, '2027-02-01T00:00:00.000Z'),"
      "('u3', 'local', 'p', 'm', 'chat', 'x', '3', 0, 0, 16, '2027-03-01T00:00:00Z'),"
      "('u4', 'local', 'p', 'm', 'chat', 'x', '4', 0, 0, 32, '2026-12-31T23:59:59.999999999Z'),"
      "('u5', 'local', 'p', 'm', 'chat', 'x', '5', 0, 0, 64, '2026-12-01T00:00:00Z')");
  // The costs are different powers of two, so each sum shows exactly which rows were counted:
  // February 2027 is 2 + 4 + 8 = 14, without the 16 stamped at March's first instant. The stamps
  // carry none, three or nine decimals, and as text `.` sorts before `Z`, so a bound written with
  // decimals could misplace a stamp without them.
  struct Case {
    sys_days day;
    double spent;
  } months[] = {
      {sys_days{2027y / February / 28}, 2 + 4 + 8},
      {sys_days{2027y / March / 1}, 16},
      {sys_days{2027y / January / 1}, 1},
      {sys_days{2026y / December / 31}, 32 + 64},
  };
  for (const auto& m : months) {
    clock.set(m.day, 12h);
    EXPECT_DOUBLE_EQ(spent(), m.spent) << m.day.time_since_epoch().count();
  }
}

// The user is stored with each report when it is recorded, "local" while nobody is signed in.
// Signing in doesn't take over earlier reports, and signing out brings the local sum of 1.0 back.
TEST_F(AgentUsage, UsageCountsForWhoeverWasSignedInWhenItWasRecorded) {
  ASSERT_TRUE(record("chat", 1, 1, 1.0, "s", "signed-out"));
  ASSERT_TRUE(settings::set_setting(db(), "user_id", "usr_ada"));
  EXPECT_EQ(spent(), 0);
  ASSERT_TRUE(record("chat", 1, 1, 2.0, "s", "signed-in"));
  EXPECT_EQ(spent(), 2.0);
  sql("DELETE FROM settings WHERE key = 'user_id'");
  EXPECT_EQ(spent(), 1.0);
  EXPECT_EQ(q("SELECT user_id FROM agent_api_usage ORDER BY rowid"), "local,usr_ada");
}

TEST_F(AgentUsage, GroupsAreSummedAndSortedByProviderModelAndJob) {
  auto add = [&](const char* provider, const char* model, const char* job, std::int64_t in, double usd) {
    // The counter gives each report its own message number, so the two equal anthropic "m-a" chat
    // groups are added up and not dropped as repeats.
    static int n = 0;
    ASSERT_TRUE(
        agent::record_agent_usage(db(), provider, model, job, "s", std::to_string(++n), in, in * 2, usd));
  };
  add("openai", "gpt", "chat", 1, 0.5);
  add("anthropic", "m-b", "chat", 2, 0.25);
  add("anthropic", "m-a", "title", 3, 0.125);
  add("anthropic", "m-a", "chat", 4, 1);
  add("anthropic", "m-a", "chat", 5, 2);
  add("Anthropic", "m-a", "chat", 6, 4);
  // "Anthropic" is a group apart from "anthropic" and sorts before it, capitals coming first in
  // byte order. The merged row is 4 + 5 = 9 in, 18 out and 1 + 2 = 3 dollars. All costs are exact
  // in binary, so the rows can be compared with plain equality.
  std::vector<agent::AgentUsageRow> want = {
      {"Anthropic", "m-a", "chat", 6, 12, 4},     {"anthropic", "m-a", "chat", 9, 18, 3},
      {"anthropic", "m-a", "title", 3, 6, 0.125}, {"anthropic", "m-b", "chat", 2, 4, 0.25},
      {"openai", "gpt", "chat", 1, 2, 0.5},
  };
  EXPECT_EQ(agent::agent_usage_this_month(db()).value(), want);
}

}  // namespace
