#pragma once
// The capture of synced changes on the writing connection: the sync engine's SQL functions and
// hooks, and the triggers that copy every synced write into the outbox.
//
// For now these do nothing: the change capture replaces them.

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync {

// The sync engine's state that every copy of a `Db` handle carries and shares.
struct Context {};

// Registers the sync functions and hooks on the writer ("register" is a C++ keyword).
Result<Context> register_(const db::Connection& writer);
// Drops every trigger whose name begins "sync_".
Result<void> drop_triggers(const db::Connection& c);
// Installs the capture triggers whose stored text differs; runs inside a unit of work.
Result<void> install_triggers(const db::Connection& c);

}  // namespace quorvella_core::sync
