/*
 * Compares the text the program carries for a view or trigger with what sqlite_master stores and
 * replaces the object only on a difference. Lookups bind names as values, while the DROP, where an
 * identifier can't be bound, gets the name through quoted.
 */
#include "core/db/install.hpp"

#include <fmt/format.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {

namespace {

std::string_view type_of(SchemaObject kind) { return kind == SchemaObject::view ? "view" : "trigger"; }

std::string drop_sql(SchemaObject kind, std::string_view name) {
  return fmt::format("DROP {} IF EXISTS {}", kind == SchemaObject::view ? "VIEW" : "TRIGGER", quoted(name));
}

}  // namespace

Result<void> install(const Connection& c, SchemaObject kind, std::string_view name, std::string_view sql) {
  // The outer optional is empty when no such object exists, the inner one when its sql is NULL;
  // either way the object is made.
  BOOST_OUTCOME_TRY(auto stored, c.query_optional<std::optional<std::string>>(
                                     "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2", type_of(kind), name));
  if (stored && *stored && **stored == sql) return success();
  return c.exec(fmt::format("{}; {}", drop_sql(kind, name), sql));
}

Result<void> drop(const Connection& c, SchemaObject kind, std::string_view name) { return c.exec(drop_sql(kind, name)); }

Result<std::vector<std::string>> named(const Connection& c, SchemaObject kind, std::string_view prefix) {
  std::string pattern;
  for (char ch : prefix) {
    // In LIKE a bare _ matches any one character: the prefix a_ becomes a\_% and no longer finds
    // ab.
    if (ch == '_' || ch == '%' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name LIKE ?2 ESCAPE '\\' ORDER BY name",
      [&](const Row& r) -> Result<void> {
        out.push_back(r.text(0));
        return success();
      },
      type_of(kind), pattern));
  return out;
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
