// Assistant usage: the tokens and estimated dollars of every model call the agent host
// reports, per person, for this month's figures and the monthly budget. The month is a range
// of `created_at` from the program's clock, which the index on (user_id, created_at) serves.
#include "core/repo/agent.hpp"

#include <charconv>
#include <cmath>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "base/json_describe.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::repo::agent {

BOOST_DESCRIBE_STRUCT(AgentUsageRow, (), (provider, model, job, input_tokens, output_tokens, estimated_usd))

boost::json::value to_json(const AgentUsageRow& r) { return quorvella_base::json::to_value(r); }

namespace {

// The first day of the clock's UTC month and of the next, as the dates stamps begin with: a
// stamp of the month (any fraction form) sorts between them.
std::pair<std::string, std::string> this_month() {
  using namespace std::chrono;
  const year_month_day day{floor<days>(db::clock_now())};
  year_month ym{day.year(), day.month()};
  auto first = [](year_month m) {
    return fmt::format("{:04}-{:02}-01", static_cast<int>(m.year()), static_cast<unsigned>(m.month()));
  };
  std::string from = first(ym);
  ym += months{1};
  return {std::move(from), first(ym)};
}

// As stored, untrimmed: anything but a finite number that isn't negative is no budget.
double budget_of(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view s = *stored;
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (!std::isfinite(v) || v < 0) return 0;
  return v + 0.0;  // -0 is no budget
}

}  // namespace

Result<void> record_agent_usage(const db::Conn& c, std::string_view provider_id, std::string_view model_id,
                                std::string_view job, std::string_view source_id, std::string_view message_id,
                                std::int64_t input_tokens, std::int64_t output_tokens, double estimated_usd) {
  if ((job != "chat" && job != "brief" && job != "title") || !std::isfinite(estimated_usd) || estimated_usd < 0 ||
      input_tokens < 0 || output_tokens < 0) {
    return Error::rejected("Invalid assistant usage");
  }
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto user, settings::current_user(*w));
  // The unique (source, message) keeps a report seen twice counted once, with its first figures.
  BOOST_OUTCOME_TRY(w->execute(
      "INSERT OR IGNORE INTO agent_api_usage (id, user_id, provider_id, model_id, job, source_id, message_id, "
      "input_tokens, output_tokens, estimated_usd, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      new_id("use"), user, provider_id, model_id, job, source_id, message_id, input_tokens, output_tokens,
      estimated_usd, db::now()));
  return success();
}

Result<AgentBudgetStatus> agent_budget_status(const db::Conn& c) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto stored, settings::user_setting(*w, "agent_api_budget_usd"));
  BOOST_OUTCOME_TRY(auto user, settings::current_user(*w));
  const auto [from, to] = this_month();
  BOOST_OUTCOME_TRY(double spent, w->query_value<double>("SELECT TOTAL(estimated_usd) FROM agent_api_usage "
                                                         "WHERE user_id = ?1 AND created_at >= ?2 AND created_at < ?3",
                                                         user, from, to));
  return AgentBudgetStatus{budget_of(stored), spent};
}

Result<std::vector<AgentUsageRow>> agent_usage_this_month(const db::Conn& c) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto user, settings::current_user(*w));
  const auto [from, to] = this_month();
  return read::all(*w,
                   "SELECT provider_id, model_id, job, SUM(input_tokens), SUM(output_tokens), TOTAL(estimated_usd) "
                   "FROM agent_api_usage WHERE user_id = ?1 AND created_at >= ?2 AND created_at < ?3 "
                   "GROUP BY provider_id, model_id, job ORDER BY provider_id, model_id, job",
                   [](const db::Row& row) -> Result<AgentUsageRow> {
                     AgentUsageRow r;
                     BOOST_OUTCOME_TRY(r.provider, row.get<std::string>(0));
                     BOOST_OUTCOME_TRY(r.model, row.get<std::string>(1));
                     BOOST_OUTCOME_TRY(r.job, row.get<std::string>(2));
                     BOOST_OUTCOME_TRY(r.input_tokens, row.get<std::int64_t>(3));
                     BOOST_OUTCOME_TRY(r.output_tokens, row.get<std::int64_t>(4));
                     BOOST_OUTCOME_TRY(r.estimated_usd, row.get<double>(5));
                     return r;
                   },
                   user, from, to);
}

}  // namespace quorvella_core::repo::agent
