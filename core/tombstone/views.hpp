#pragma once
// The "live_" views: each marked table read without its marked rows.
//
// For now these do nothing: the tombstone views replace them.

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::tombstone {

// Makes each live view whose stored text is missing or differs.
Result<void> install_views(const db::Connection& c);
// Drops every view whose name begins "live_".
Result<void> drop_views(const db::Connection& c);

}  // namespace quorvella_core::tombstone
