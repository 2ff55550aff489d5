#pragma once
// The commands the page asks at start about engines this program doesn't have yet: no cloud
// media. Each answers what is true on such a computer; none claims work it didn't do.

#include <boost/json/value.hpp>

namespace quorvella_app::commands {

// Without a cloud media engine nothing can be brought here.
boost::json::value media_here();

// "refused" or "ok".
boost::json::value keychain_status();

}  // namespace quorvella_app::commands
