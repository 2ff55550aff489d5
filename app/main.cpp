#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/version.hpp"
#include "core/db/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quorvella_core::db;

// $XDG_DATA_HOME (else ~/.local/share) and the application's identifier.
fs::path data_folder() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0' && fs::path(x).is_absolute()) {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::current_path();
  }
  return base / quorvella_app::app_id;
}

}  // namespace

int main() {
  quorvella_app::init_logging();
  spdlog::info("Quorvella {}", quorvella_app::version);

  // Until the shell's start-up exists: claim the data folder, open the database, report.
  const fs::path folder = data_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    spdlog::error("couldn't create {}: {}", folder.string(), ec.message());
    return 1;
  }
  auto claim = db::claim_folder(folder);
  if (!claim) {
    if (claim.error() == db::already_open) {
      std::puts(db::already_open);
      return 0;
    }
    spdlog::error("{}", claim.error());
    return 1;
  }
  auto opened = db::Db::open(folder / "quorvella.db");
  if (!opened) {
    spdlog::error("couldn't open the database: {}", opened.error());
    std::puts(db::open_failure(std::move(opened).error()).c_str());
    return 1;
  }
  auto version = db::user_version(*opened.value().read());
  if (!version) {
    spdlog::error("couldn't read the schema version: {}", version.error());
    return 1;
  }
  spdlog::info("database {} at schema version {}", (folder / "quorvella.db").string(), version.value());
  return 0;
}
