#pragma once
// The log filter: directives separated by ",", each a level name.

#include <string_view>

#include <spdlog/common.h>

namespace quorvella_app::startup {

// "info" unless `filter` is set and every directive in it is one of error, warn, info, debug and
// trace; the last directive wins.
spdlog::level::level_enum log_level(const char* filter);

}  // namespace quorvella_app::startup
