#include "core/db/install.hpp"

#include <fmt/format.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {

Result<void> install(const Connection& c, SchemaObject kind, std::string_view name, std::string_view sql) {
  const bool view = kind == SchemaObject::view;
  BOOST_OUTCOME_TRY(auto stored, c.query_optional<std::optional<std::string>>(
                                     view ? "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?1"
                                          : "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                     name));
  if (stored && *stored && **stored == sql) return success();
  return c.exec(fmt::format("DROP {} IF EXISTS {}; {}", view ? "VIEW" : "TRIGGER", quoted(name), sql));
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace quorvella_core::db
