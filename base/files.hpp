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

// The system's folder for temporary files: "/tmp" when TMPDIR names no folder, so a bad
// setting never fails the work that only wanted somewhere to put a scratch file.
inline std::filesystem::path temp_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

}  // namespace quorvella_base
