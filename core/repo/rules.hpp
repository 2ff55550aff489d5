#pragma once
// Conditions the folder repositories share, as SQL.

#include <string>
#include <string_view>

namespace quorvella_core::repo::rules {

// The picture or video under `alias` shows: neither it nor its run is hidden.
inline std::string visible(std::string_view alias) {
  return std::string("(") + std::string(alias) + ".hidden_at IS NULL AND NOT EXISTS (SELECT 1 FROM runs hr WHERE " +
         "hr.id = " + std::string(alias) + ".run_id AND hr.hidden_at IS NOT NULL))";
}

// A run whose status is none of the final ones (a card waiting for its press counts).
inline constexpr const char* still_generating = "status NOT IN ('done', 'failed', 'unknown', 'cancelled')";

}  // namespace quorvella_core::repo::rules
