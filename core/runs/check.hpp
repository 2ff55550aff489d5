#pragma once
// The pre-flight check of the composer's settings, as the page receives it: the first thing that
// stands in the way of a run, the resolution it would use and its estimated cost.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fwd.hpp"

namespace quorvella_core::runs {

struct Blocker {
  std::string kind;  // "setup", "start", "end", "reference", "over_cap", "empty", "settings", …
  std::string text;  // the sentence the page shows; may be empty
  std::optional<std::uint64_t> index;  // "reference": the refused reference's position from 0
  std::optional<std::uint64_t> keep;   // "over_cap": how many references the model takes

  bool operator==(const Blocker&) const = default;
};

struct Check {
  std::optional<Blocker> blocker;
  std::string resolution;
  std::optional<double> est_cost_usd;

  bool operator==(const Check&) const = default;
};

// Objects with every key present, in field order; an empty optional is null.
boost::json::value to_json(const Blocker& b);
boost::json::value to_json(const Check& c);

}  // namespace quorvella_core::runs
