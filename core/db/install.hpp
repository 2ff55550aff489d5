#pragma once
// Views and triggers are made again at every open, but only where the stored text differs, so
// opening an unchanged database runs no DDL.

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::db {

class Connection;

enum class SchemaObject { view, trigger };

// Makes the view or trigger `name` with `sql` (its CREATE statement, which sqlite_master keeps
// as written) unless sqlite_master holds exactly that text for it.
Result<void> install(const Connection& c, SchemaObject kind, std::string_view name, std::string_view sql);

// Drops the view or trigger `name` if there is one.
Result<void> drop(const Connection& c, SchemaObject kind, std::string_view name);

// The names of the views or triggers that begin with `prefix` (compared as LIKE does, letter
// case aside), in name order.
Result<std::vector<std::string>> named(const Connection& c, SchemaObject kind, std::string_view prefix);

// `name` as an SQL identifier in double quotes.
std::string quoted(std::string_view name);

}  // namespace quorvella_core::db
