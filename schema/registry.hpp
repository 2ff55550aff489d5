#pragma once
// The registry of synced tables: which tables sync with the server and how (row keys, this
// computer's own columns, JSON and binary columns, whether rows belong to a film or a person),
// each table's full column list, the references between synced tables, and the rules for a
// stored hash, extension or relative path. Constant data and pure functions; no database.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvella_schema {

enum class ColumnKind { Plain, JsonText, Binary };

// Project: the rows belong to a film and sync to everyone in it. User: the rows are one
// person's and sync only between that person's own computers.
enum class Scope { Project, User };

struct TypedColumn {
  std::string_view name;
  ColumnKind kind;
};

// One column as the table declares it; `sql_type` is "TEXT", "INTEGER", "REAL" or "BLOB".
// A column declared TEXT PRIMARY KEY without NOT NULL has `not_null` false, as SQLite reports.
struct ColumnDef {
  std::string_view name;
  std::string_view sql_type;
  bool not_null;
};

struct Synced {
  std::string_view name;
  // The columns that identify a row to the server, in order.
  std::span<const std::string_view> key;
  // This computer's own columns, never sent or applied.
  std::span<const std::string_view> local;
  // Columns that need other than plain handling.
  std::span<const TypedColumn> types;
  Scope scope;

  // Whether the rows belong to a film: false only for user_settings.
  bool in_project() const noexcept;
  ColumnKind type_of(std::string_view column) const noexcept;
  bool is_local(std::string_view column) const noexcept;
  // Whether unsent outbox entries of one row are merged instead of queued one after another.
  bool coalesces() const noexcept;
};

// A reference from a column of a synced table to another synced table (other than projects).
struct Parent {
  std::string_view column;
  std::string_view table;
};

// The kind of file reference a column holds.
class Part {
 public:
  enum Kind : unsigned char { Hash, Ext, Rel };
  constexpr Part(Kind kind) noexcept : kind_(kind) {}
  constexpr operator Kind() const noexcept { return kind_; }
  // Whether `value` is acceptable for the part; the empty text is acceptable for all three.
  bool ok(std::string_view value) const noexcept;

 private:
  Kind kind_;
};

// The 23 synced tables, in registry order.
std::span<const Synced> tables() noexcept;

// The entry of `table` by exact, case-sensitive name; null for a table that is not synced.
const Synced* synced(std::string_view table) noexcept;

// The columns of `table` in table order; empty for a table that is not synced.
std::span<const ColumnDef> columns(std::string_view table) noexcept;

// The references of `table` to other synced tables, last-declared first; empty when none.
std::vector<Parent> parents(std::string_view table);

// The file part `table`.`column` holds, if it holds one.
std::optional<Part> path_part(std::string_view table, std::string_view column) noexcept;

// Not empty, and only 0-9 and a-f (no length bound).
bool valid_hash(std::string_view text) noexcept;
// 1 to 5 bytes of 0-9 and a-z.
bool valid_ext(std::string_view text) noexcept;
// Not empty, not beginning with "/", and no segment between slashes exactly "..".
bool valid_rel(std::string_view text) noexcept;

}  // namespace quorvella_schema
