#pragma once
// Replacing a whole file so a reader only ever sees the old bytes or the new ones: the bytes go
// to a temporary file beside the target, are flushed, and are renamed over it. A crash, or two
// writers of one file at once, never leave a torn or mixed file.

#include <filesystem>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::common {

// Makes the target's folder (with its missing parents) first. A failure removes the temporary
// file and leaves the target as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorvella_core::common
