#pragma once
// Whose a data folder is: its setting "user_id", "local" (the signed-out person) when absent.
// An account that takes over a folder takes the signed-out person's rows with it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::account::folders {

// Makes the folder `user_id`'s: true when its rows changed owner, false when it was already
// theirs. Two units of work: first the chats and notifications move without a trace in the
// outbox; then every other person's row is copied to `user_id` (recorded as "system", the
// copy a row of `user_id` already has dropped), the old owner's rows and their unsent changes
// go, the cameras follow and "user_id" is set. A failure of the second leaves the owner as it
// was, so a later call finishes the move. A non-blank `name` is stored as the display name in
// both cases. A folder another account owns is refused with "This folder belongs to another
// account", changing nothing.
Result<bool> ensure_owner(const db::Db& db, std::string_view user_id, std::optional<std::string_view> name);

// The outbox rows not sent yet, every film and table counted.
Result<std::int64_t> unsaved(const db::Db& db);

}  // namespace quorvella_core::account::folders
