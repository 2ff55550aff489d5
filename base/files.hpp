#pragma once
// File system questions whose failure only means "no".

#include <filesystem>
#include <system_error>

namespace quorvella_base {

// A regular file (links followed); false also when the path can't be examined.
inline bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace quorvella_base
