#pragma once
// Run records as the folder repositories need them.

#include <string>
#include <string_view>

#include "core/db/conn.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Row;
}

namespace quorvella_core::repo::runs {

using models::Run;

// One `runs` row by column name; `images` left empty. Settings that don't read, or a status
// that isn't one of the ten, fail the row with a conversion error.
Result<Run> run_row(const db::Row& row);

// The run by id; none: NotFound "run {id}".
Result<Run> get_run(const db::Conn& c, std::string_view run_id);

// The folder pictures made for `folder_id` go into: an asset's first live variant (the asset
// itself while it has none), otherwise the folder itself. A missing folder is refused as
// `get_scene` refuses it.
Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

}  // namespace quorvella_core::repo::runs
