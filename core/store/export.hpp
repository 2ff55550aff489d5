#pragma once
// Copies of single film files into folders the user chose.

#include <filesystem>

#include "core/error/error.hpp"

namespace quorvella_core::store {

// A PNG is copied byte for byte; any other picture is decoded (upright) and written as PNG.
// A source that can't be read is refused with "This file is missing".
Result<void> export_png(const std::filesystem::path& source, const std::filesystem::path& dest);
// A byte copy through a temporary file beside `dest`. It asks no folder-keeping guard and
// doesn't flush the folder: the user chose it, and it is no film folder.
Result<void> export_file(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace quorvella_core::store
