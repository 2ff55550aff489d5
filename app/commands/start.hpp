#pragma once
// The commands the page asks at start, before or without the core.

#include <boost/json/value.hpp>

namespace quorvella_app::commands {

// "refused" or "ok".
boost::json::value keychain_status();

}  // namespace quorvella_app::commands
