#pragma once
// Column reads without a copy, for readers that hand the value straight on: each view is valid
// until the statement steps on or is reset. NULL reads as empty.

#include <string_view>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {

// The column as text (SQLite converts a number or a BLOB).
std::string_view text_view(const Row& r, int i);
// The column's bytes as stored.
std::string_view blob_view(const Row& r, int i);

}  // namespace quorvella_core::db
