#pragma once
// The commands the page asks at start about engines this program doesn't have yet: no sync, no bringing-in. Each answers what is true on such a computer; none
// claims work it didn't do.

#include <string_view>

#include <boost/json/value.hpp>

#include "base/errors.hpp"

namespace quorvella_app::commands {

using Answer = quorvella_base::Outcome<boost::json::value, std::string>;

// Workspaces are off: no list, nothing shared, none to create.
boost::json::value workspaces();
// Nothing waits to be sent.
boost::json::value sync_status();
// Without a cloud media engine nothing can be brought here.
boost::json::value media_here();

// Bringing local films into an account needs an account.
boost::json::value bring_ask();
boost::json::value bring_opened();
Answer bring_answer(bool yes);
Answer bring_one();
Answer bring_retry();

inline constexpr std::string_view sign_in_first = "Sign in to bring your films into an account.";

// "refused" or "ok".
boost::json::value keychain_status();

}  // namespace quorvella_app::commands
