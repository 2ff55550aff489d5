#pragma once
// Per-install settings (`settings`), per-person settings (`user_settings`, keyed by the current
// person) and the append-only event log (`events`).
//
// The current person is the setting "user_id", or "local" when nobody is signed in. None of
// these opens a unit of work: given the `Db` each statement commits by itself, given a `Tx` it
// runs in the caller's transaction and sees its uncommitted rows.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::repo::settings {

// None when there is no row; a stored empty text is returned as it is.
Result<std::optional<std::string>> setting(const db::Conn& c, std::string_view key);
Result<std::optional<std::string>> setting_conn(const db::Connection& c, std::string_view key);
Result<void> set_setting(const db::Conn& c, std::string_view key, std::string_view value);

// Read on a pooled reader: the last committed value.
Result<std::string> current_user(const db::Conn& c);
Result<std::string> current_user_conn(const db::Connection& c);

Result<std::optional<std::string>> user_setting(const db::Conn& c, std::string_view key);
Result<std::optional<std::string>> user_setting_conn(const db::Connection& c, std::string_view key);
Result<void> set_user_setting(const db::Conn& c, std::string_view key, std::string_view value);
Result<void> clear_user_setting_conn(const db::Connection& c, std::string_view key);

// Never fails: an event that can't be written is logged as a warning and dropped.
void log_event(const db::Conn& c, std::optional<std::string_view> project_id, std::string_view kind,
               std::optional<std::string_view> ref_id, const boost::json::value& details);

}  // namespace quorvella_core::repo::settings
