#pragma once
// A brought film's legacy paths (full paths a row's parts don't lead to, which can point anywhere
// on this computer) come into its new folder: to where the row's parts lead when that is inside
// it, else to its "legacy" folder with a legacy row pointing there, and a project file to its
// "files" folder with the synced relative path set.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring::files {

// In the move-in's unit of work, after the film's folder is `new_dir`: answers the files copied.
// A legacy file that is gone only loses its legacy row.
Result<std::int64_t> adopt_legacy(const db::Connection& c, std::string_view project_id,
                                  const std::filesystem::path& new_dir);

}  // namespace quorvella_core::bring::files
