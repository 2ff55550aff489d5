#pragma once
// Writing per-install settings (`settings`) and per-person settings (`user_settings`), and the
// append-only event log (`events`).
//
// None of these opens a unit of work: given the `Db` each statement commits by itself, given a
// `Tx` it runs in the caller's transaction and sees its uncommitted rows.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/reads/settings.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::repo::settings {

// The reads: core/reads/settings.hpp.
using reads::current_user;
using reads::setting;
using reads::user_setting;

Result<void> set_setting(const db::Conn& c, std::string_view key, std::string_view value);
// Stores under the current person as read on the same connection, so a unit that just changed
// "user_id" stores under the new person.
Result<void> set_user_setting(const db::Conn& c, std::string_view key, std::string_view value);
Result<void> clear_user_setting(const db::Conn& c, std::string_view key);

// Never fails: an event that can't be written is logged as a warning and dropped.
void log_event(const db::Conn& c, std::optional<std::string_view> project_id, std::string_view kind,
               std::optional<std::string_view> ref_id, const boost::json::value& details);

}  // namespace quorvella_core::repo::settings
