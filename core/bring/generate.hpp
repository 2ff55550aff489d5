#pragma once
// Whether a film that lives only on this computer may generate on the person's own key: once
// someone is signed in, it generates only after it was brought into the account.

#include <optional>
#include <string>
#include <string_view>

#include "core/db/conn.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring {

// The signed-in account's id; none while the setting "user_id" is absent or "local".
Result<std::optional<std::string>> signed_in(const db::Connection& c);
// None: the film generates as its kind does (nobody signed in, no such film, or an account
// film). Otherwise whether its bring-in into the signed-in account is waiting or claimed.
Result<std::optional<bool>> local_generate(const db::Connection& c, std::string_view project_id);
// Rejected "Only on this computer. Bring it in to generate." or "Bringing in…" where
// `local_generate` says the film may not generate here.
Result<void> refuse_local_run(const db::Connection& c, std::string_view project_id);
// Whether the person must still give a service key: nobody is signed in, or a film only on this
// computer and out of the Trash still has a run in flight (paused for the key included).
Result<bool> key_needed(const db::Conn& c);

}  // namespace quorvella_core::bring
