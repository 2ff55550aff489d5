/*
 * Wraps one prepared statement in an object that owns it from construction to destruction, and
 * runs a piece of work inside a transaction. A caller binds values from index 1, steps, then reads
 * the current row's columns from index 0. A failed step raises SqlFailed, which unit() turns into
 * a rollback before passing it on.
 */
#pragma once
// Statements on the store's connection (`Store::with`) for the parts with tables of their own.
// Every failure throws, so that a unit of work is rolled back whole.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>

namespace quorvella_server {

struct SqlFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Sql {
 public:
  // The size is passed, so `text` needn't end in a null. When preparing fails SQLite leaves `s_`
  // null, so the throw leaks nothing.
  Sql(sqlite3* db, std::string_view text) : db_(db) {
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &s_, nullptr) != SQLITE_OK)
      throw SqlFailed(sqlite3_errmsg(db));
  }
  ~Sql() { sqlite3_finalize(s_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  Sql& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the bytes, so a temporary may be bound.
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Sql& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Sql& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Sql& bind(int i, const std::optional<std::string>& text) {
    if (text) return bind(i, std::string_view(*text));
    sqlite3_bind_null(s_, i);
    return *this;
  }
  Sql& bind(int i, std::int64_t n) {
    sqlite3_bind_int64(s_, i, n);
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlFailed(sqlite3_errmsg(db_));
  }
  void run() { (void)step(); }
  std::string text(int i) const {
    // The text is asked for before its byte count, which then fits the converted value. NULL reads
    // as "" here; maybe() tells the two apart.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::optional<std::string> maybe(int i) const {
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  }
  std::int64_t integer(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

inline void exec(sqlite3* db, const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) throw SqlFailed(sqlite3_errmsg(db));
}

// `f()` in one transaction, committed before it answers; rolled back when it throws.
template <class F>
auto unit(sqlite3* db, F&& f) {
  // IMMEDIATE takes the write lock now, not at the first write midway.
  exec(db, "BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      exec(db, "COMMIT");
    } else {
      auto out = f();
      exec(db, "COMMIT");
      return out;
    }
  } catch (...) {
    // Not exec(): a throw here would replace the error being passed on.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace quorvella_server
