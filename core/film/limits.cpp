/*
 * Turns two stored settings and the spend of auto-started runs into limits, then decides from them
 * whether a generation may start without confirmation. The locked read hands its guard back with
 * the limits, so a caller can decide and record its start before another decider gets in.
 */
#include "core/film/limits.hpp"

#include <charconv>
#include <string>

#include "core/reads/settings.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::film {

std::optional<double> stored_number(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  // The whole text must parse: "5 usd" stops at the space, so `at` falls short of `end` and
  // nothing is returned.
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return v;
}

Result<Limits> read_limits(const db::Conn& c, std::string_view since) {
  Limits out;
  BOOST_OUTCOME_TRY(auto cap, reads::user_setting(c, "auto_approve_cap_usd"));
  BOOST_OUTCOME_TRY(auto budget, reads::user_setting(c, "session_budget_usd"));
  // An absent or unreadable cap ends as 0, which `auto_start` refuses for every estimate.
  if (cap) out.cap = stored_number(*cap).value_or(0);
  if (budget) out.budget = stored_number(*budget).value_or(5);
  BOOST_OUTCOME_TRY(out.spend, repo::runs::auto_spend_since(c, since));
  return out;
}

Result<std::pair<Limits, SpendingGuard>> read_limits_locked(const db::Conn& c, std::string_view since,
                                                            locks::Locked<Spending>& spending) {
  // The lock orders only this film's starts, each ending under it: when none ended since `seen`,
  // the reads below answer what reads under the lock would.
  const std::uint64_t seen = spending.locked()->changes;
  BOOST_OUTCOME_TRY(Limits limits, read_limits(c, since));
  SpendingGuard held = spending.locked();
  if (held->changes != seen) {
    BOOST_OUTCOME_TRY(limits.spend, repo::runs::auto_spend_since(c, since));
  }
  // With 2 spent and 1.5 pressing, the decision sees 3.5.
  limits.spend += held->pressing;
  return std::pair<Limits, SpendingGuard>(limits, std::move(held));
}

bool auto_start(const Ask& ask, const Limits& limits) {
  if (!ask.prompt) return false;
  if (!ask.estimate || !(*ask.estimate > 0)) return false;
  if (!(limits.cap > 0) || !(*ask.estimate < limits.cap)) return false;
  if (ask.turn_auto_started || ask.retry) return false;
  // Reaching the budget exactly still starts: 1.5 on top of 3.5 passes a budget of 5.
  return *ask.estimate + limits.spend <= limits.budget;
}

}  // namespace quorvella_core::film
