/*
 * Builds the SQLite error value from an extended result code, classifies it and formats it for
 * logs.
 */
#include "core/error/sqlite_error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/errors.hpp"

namespace quorvella_core {

SqliteError SqliteError::from_code(int extended_code, std::string message) {
  SqliteError e;
  e.extended_code = extended_code;
  // The low byte is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff gives 19,
  // SQLITE_CONSTRAINT, the value constraint_failed() compares with.
  e.code = extended_code & 0xff;
  e.message = message.empty() ? std::string(sqlite3_errstr(extended_code)) : std::move(message);
  return e;
}

bool SqliteError::constraint_failed() const { return code == SQLITE_CONSTRAINT; }

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {} ({}), extended_code: {}, message: {} }}", code, sqlite3_errstr(code),
                     extended_code, quorvella_base::debug_quoted(message));
}

}  // namespace quorvella_core
