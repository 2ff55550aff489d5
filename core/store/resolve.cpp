#include "core/store/resolve.hpp"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

namespace quorvella_core::store {

namespace fs = std::filesystem;

namespace {

Error outside() { return Error::rejected("path outside the projects folder"); }

// Component by component: /films/a holds /films/a/b, not /films/ab.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (f == folder.end()) return true;
  // A trailing separator of the folder reads as one empty last component.
  return std::next(f) == folder.end() && f->empty();
}

bool plain_names(const fs::path& rest) {
  if (rest.empty() || rest.has_root_path()) return false;
  for (const fs::path& part : rest) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

Result<fs::path> resolve_under(const fs::path& projects, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(projects, ec);
  if (ec) return quorvella_base::IoError::from_errno(ec.value(), "couldn't resolve " + projects.string());
  const fs::path candidate = path.is_absolute() ? path : root / path;

  fs::path found = fs::canonical(candidate, ec);
  if (!ec) {
    if (inside(found, root)) return found;
    return outside();
  }
  // It exists but leads nowhere: a dangling link or a loop.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0) return outside();

  // A file not made yet: its deepest existing folder decides, and the names below must be plain.
  for (fs::path up = candidate.parent_path();; up = up.parent_path()) {
    fs::path real = fs::canonical(up, ec);
    if (!ec) {
      fs::path rest = candidate.lexically_relative(up);
      if (!plain_names(rest)) return outside();
      fs::path answer = real / rest;
      if (!inside(answer, root)) return outside();
      return answer;
    }
    if (!up.has_relative_path()) break;
  }
  return Error::not_found(path.string());
}

}  // namespace quorvella_core::store
