#pragma once
// Run records as the folder repositories need them.

#include <string>
#include <string_view>

#include "core/db/conn.hpp"

namespace quorvella_core::repo::runs {

// The folder pictures made for `folder_id` go into: an asset's first live variant (the asset
// itself while it has none), otherwise the folder itself. A missing folder is refused as
// `get_scene` refuses it.
Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

}  // namespace quorvella_core::repo::runs
