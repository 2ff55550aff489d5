#pragma once
// Marking a folder deleted: one stamp on the folder, its variants, their canvases and
// everything on those canvases, so an Undo that clears that stamp brings it all back; and
// clearing it.

#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::tombstone {

// Stamps `deleted_at` = `stamp` on the notes and canvas nodes of the canvases of folder
// `folder_id` and of its direct variant children, then on those canvases, then on the folder
// and those variants. Rows already marked keep their stamp. Opens no unit of work: run it in
// the caller's, which decides whether earlier marks stay when a later one fails.
Result<void> mark_folder(const db::Conn& c, std::string_view folder_id, std::string_view stamp);

// Clears `deleted_at` where it is `stamp`, on the same rows: the folder and those variants first
// (the statement a name taken again refuses), then their canvases, canvas nodes and notes.
Result<void> unmark_folder(const db::Conn& c, std::string_view folder_id, std::string_view stamp);

}  // namespace quorvella_core::tombstone
