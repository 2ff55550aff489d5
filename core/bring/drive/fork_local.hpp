#pragma once
// A film only on this computer whose id the account already holds steps aside: it becomes a
// copy of its own under new ids, and the account's film comes down under the old id. The sync
// engine's pull calls it on a blocking worker.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::bring {

// The film's new id when it was forked now; none when it is not to be forked now (not local,
// runs in flight, on its way into this account) or the fork didn't run (open in the window,
// already being forked). A film's bring-in row follows it to the new id.
Result<std::optional<std::string>> fork_local(const db::Db& db, std::string_view project_id, std::string_view account);

}  // namespace quorvella_core::bring
