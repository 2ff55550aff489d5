/*
 * Works out the program's folders from the environment, read again on each call, with the password
 * database as the second source for the home folder. The data, cache and log folders share one
 * lookup and differ in their variable and default. Paths are only computed here, except for the
 * fallback log folder, which is created.
 */
#include "app/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/files.hpp"

namespace quorvella_app::platform {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the home folder's default.
std::optional<fs::path> base(const char* variable, const fs::path& under_home) {
  if (const char* x = std::getenv(variable); x != nullptr && *x == '/') return fs::path(x);
  if (auto home = home_folder()) return *home / under_home;
  return std::nullopt;
}

fs::path private_folder() {
  // Made once per process, so every call gets the same folder; if creation fails, the empty path
  // is kept as well.
  static const fs::path folder = [] {
    std::string name = (quorvella_base::temp_folder() / "quorvella-logs-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so `name` then holds the real path.
    if (mkdtemp(name.data()) == nullptr) return fs::path();
    return fs::path(name);
  }();
  return folder;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. The entry's strings
  // lie in `buffer`, hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> data_folder(std::string_view app_id) {
  auto folder = base("XDG_DATA_HOME", ".local/share");
  // The identifier must be relative: appending an absolute path would replace the base.
  if (folder) *folder /= app_id;
  return folder;
}

fs::path logs_folder() {
  if (auto folder = base("XDG_STATE_HOME", ".local/state")) return *folder / "quorvella" / "logs";
  return private_folder();
}

std::optional<fs::path> cache_folder(std::string_view app_id) {
  auto folder = base("XDG_CACHE_HOME", ".cache");
  if (folder) *folder /= app_id;
  return folder;
}

}  // namespace quorvella_app::platform
