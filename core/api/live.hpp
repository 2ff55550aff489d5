#pragma once
// Live presence: which film, tab and place this window shows, and its cursor in that film. Both
// only set the wish the film room follows, and do nothing while there is no sync engine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/api/core.hpp"

namespace quorvella_core::api {

// No film: this window is in none, and its cursor goes. A tab counts only as a JSON object, a
// place only when 1 to 128 bytes long.
Answer<void> live_here(const Core& core, std::optional<std::string> project_id, std::optional<boost::json::value> tab,
                       std::optional<std::string> place);
// No place: no cursor. Ignored for any film but the one this window is in; a coordinate that
// isn't finite is no cursor; the selection keeps its first 64.
Answer<void> live_cursor(const Core& core, std::string_view project_id, std::optional<std::string> place,
                         std::vector<std::string> selection, double x, double y);

}  // namespace quorvella_core::api
