#pragma once
// The question asked once per account whether to bring this computer's films in, the queuing
// of films for the bring-in, and the clearing of a failed bring-in for another try. Each write
// is one unit of work; nothing here talks to the server.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring {

// How many films could come in now, and whether to ask.
struct Ask {
  std::int64_t count = 0;
  bool ask = false;
};

// {"count":..,"ask":..}
boost::json::value to_json(const Ask& a);

// The per-install setting that holds an account's answer, "yes" or "not_now".
std::string asked_key(std::string_view account);

// Queues every film `local_projects` gives for the account, oldest first, each under a fresh
// claim; answers the rows inserted or moved over from another account.
Result<std::int64_t> queue_in(const db::Connection& c, std::string_view account);
// Queues one film for the signed-in account: false when nobody is signed in or the film may not
// (or need not) be queued.
Result<bool> bring_one(const db::Conn& c, std::string_view project_id);
// Stores the answer for the signed-in account and, for yes, queues its films; answers how many
// were queued (0 when nobody is signed in, which stores nothing).
Result<std::int64_t> answer(const db::Conn& c, bool yes);
// The state of the question for the signed-in account, on one reader.
Result<Ask> ask_state(const db::Conn& c);
// Clears the film's failure and stages again the rows whose changes the account set aside or
// refused; their entries go once the row is staged again or no longer exists.
Result<void> retry(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::bring
