#pragma once
// The operator's spending limits as the generate tool reads them, and the rule that lets a
// generation start without confirmation. `Film::generate` applies them under its lock.

#include <optional>
#include <string_view>

#include "core/db/conn.hpp"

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
