#pragma once
// The path views ("images_here" and the others): where each media row's files are on this
// computer, worked out from the film folder when the row is read.
//
// For now these do nothing: the path views replace them.

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::layout {

// Makes each path view whose stored text is missing or differs; runs inside a unit of work.
Result<void> install_views(const db::Connection& c);
// Drops the four path views.
Result<void> drop_views(const db::Connection& c);

}  // namespace quorvella_core::layout
