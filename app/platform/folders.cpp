#include "app/platform/folders.hpp"

#include <cstdlib>

namespace quorvella_app::platform {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the home folder's
// default, and "/tmp" when there is no home folder either.
fs::path base(const char* variable, const fs::path& under_home) {
  if (const char* x = std::getenv(variable); x != nullptr && *x != '\0' && fs::path(x).is_absolute()) {
    return x;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / under_home;
  return "/tmp";
}

}  // namespace

fs::path data_folder(std::string_view app_id) { return base("XDG_DATA_HOME", ".local/share") / app_id; }

fs::path logs_folder() { return base("XDG_STATE_HOME", ".local/state") / "quorvella" / "logs"; }

fs::path cache_folder(std::string_view app_id) { return base("XDG_CACHE_HOME", ".cache") / app_id; }

}  // namespace quorvella_app::platform
