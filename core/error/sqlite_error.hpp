#pragma once
// The SQLite layer's error, kept as a value so callers can read its result codes. It sits
// below the core's `Error`, which wraps it, and the database layer, which makes it.

#include <string>

namespace quorvella_core {

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_FULL, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // sqlite3_errmsg, or the code's own text when that was empty

  // From a result code and the connection's message (may be empty).
  static SqliteError from_code(int extended_code, std::string message = {});

  // A UNIQUE, CHECK, NOT NULL or foreign-key constraint refused the statement.
  bool constraint_failed() const;

  std::string to_string() const { return message; }
  std::string debug() const;
};

namespace db {
using quorvella_core::SqliteError;
}  // namespace db

}  // namespace quorvella_core
