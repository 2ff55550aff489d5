#pragma once
// The operator's spending limits as the generate tool reads them, and the rule that lets a
// generation start without confirmation. `Film::generate` applies them under its lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/db/conn.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::film {

struct Limits {
  double cap = 0;     // "auto_approve_cap_usd": one generation costs strictly less
  double budget = 5;  // "session_budget_usd": what auto-starts may cost since the session start
  double spend = 0;   // what auto-started runs cost since then
};

// A stored setting read as a decimal number exactly as stored: no white space, the whole text.
std::optional<double> stored_number(std::string_view text);

// The person's cap and budget (absent or not a number: 0 and 5) and the spend since `since`.
Result<Limits> read_limits(const db::Conn& c, std::string_view since);

// What one film's generate decisions share under their lock.
struct Spending {
  // The estimates of account presses that passed the limits and wait for the service's answer,
  // counted as spent until their runs are.
  double pressing = 0;
  // Moved on under the lock whenever a start ends (its run made, or its press answered): what
  // the spend query answers may have changed by it.
  std::uint64_t changes = 0;
};

using SpendingGuard = locks::Locked<Spending>::Guard;

// `read_limits` for a decision, with `spending`'s lock taken and its pressing counted as spent.
// The reads are made before the lock, so deciders don't queue behind each other's queries; the
// spend is read again under it when a start ended meanwhile.
Result<std::pair<Limits, SpendingGuard>> read_limits_locked(const db::Conn& c, std::string_view since,
                                                            locks::Locked<Spending>& spending);

// What a generate asks with.
struct Ask {
  bool prompt = false;               // the call's settings carry a prompt
  std::optional<double> estimate;    // none: the model can't be priced
  bool turn_auto_started = false;    // something of this turn started by itself already
  bool retry = false;                // a retry turn
};

// Whether it starts at once; a comparison with a value that is not a number is false.
bool auto_start(const Ask& ask, const Limits& limits);

}  // namespace quorvella_core::film
