#pragma once
// A benchmark's database: opened as the program opens it, then filled by one SQL text. The rows
// are written as pulled ones, so the outbox stays empty and capture costs nothing.

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_bench {

inline quorvella_core::db::Db seeded_db(const std::filesystem::path& file, std::string_view seed) {
  namespace sync = quorvella_core::sync;
  auto opened = quorvella_core::open::open_account(file);
  if (!opened) throw std::runtime_error(opened.error().to_string());
  auto filled = sync::as_origin(sync::pull, [&] { return opened.value().conn()->exec(seed); });
  if (!filled) throw std::runtime_error(filled.error().to_string());
  return std::move(opened).value();
}

}  // namespace quorvella_bench
