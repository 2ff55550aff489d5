#pragma once
// The "live_" views: each table whose rows are marked instead of deleted, read without its
// marked rows. Reads that must also see marked rows use the table and carry "/*all*/".

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::tombstone {

// Makes each live view whose stored text is missing or differs, in a unit of work of its own.
Result<void> install_views(const db::Connection& c);
// Drops every view whose name begins "live_" (only before migrating: they refer to the tables
// the steps change).
Result<void> drop_views(const db::Connection& c);

}  // namespace quorvella_core::tombstone
