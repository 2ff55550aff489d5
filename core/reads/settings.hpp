#pragma once
// Reading per-install settings (`settings`) and per-person settings (`user_settings`, keyed by
// the current person): the current person is the setting "user_id", or "local" when nobody is
// signed in.
//
// Given the `Db`, `setting` and `user_setting` read on the writer, so they wait for a running unit
// of work, and `current_user` on a pooled reader (the last committed value); given a `Tx` or a
// bare connection, each reads on that connection as it is, which sees its own uncommitted rows
// and keeps its prepared statements.

#include <optional>
#include <string>
#include <string_view>

#include "core/db/conn.hpp"

namespace quorvella_core::reads {

// None when there is no row; a stored empty text is returned as it is.
Result<std::optional<std::string>> setting(const db::Conn& c, std::string_view key);

Result<std::string> current_user(const db::Conn& c);

// The current person's value, both read on one connection.
Result<std::optional<std::string>> user_setting(const db::Conn& c, std::string_view key);

}  // namespace quorvella_core::reads
