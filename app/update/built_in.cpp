// This build's updater settings, apart from the rest so that only this file sees the generated
// headers.

#include <system_error>

#include "app/update/built_in.hpp"
#include "app/update/updates.hpp"
#include "app/version.hpp"

namespace quorvella_app::update {

namespace fs = std::filesystem;

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Config built_in(std::optional<fs::path> data_folder) {
  Config c;
  c.host = configured::host;
  c.key = configured::key;
  c.ca_file = configured::ca_file;
  c.platform = std::string(platform_key());
  std::error_code ec;
  c.program = fs::read_symlink("/proc/self/exe", ec);
  c.data_folder = std::move(data_folder);
  c.running = version;
  return c;
}

}  // namespace quorvella_app::update
