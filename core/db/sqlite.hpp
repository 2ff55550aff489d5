#pragma once
// The thin RAII layer over SQLite's C API: connections, statements with a per-connection
// statement cache, typed binding and reading, user functions, commit and rollback hooks.
//
// A connection is opened without SQLite's own mutex, so each one is used by one thread at a
// time; statements must not outlive the connection that made them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/conn.hpp"
#include "core/error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace quorvella_core::db {

using Bytes = std::vector<std::byte>;

// Binds a BLOB without copying it.
struct Blob {
  std::span<const std::byte> bytes;
};

// Errors of this layer itself (not reported by SQLite) carry these codes.
SqliteError conversion_error(std::string message);
// A column that isn't there or an integer that doesn't fit its field: the query and its reader
// disagree, which no stored value explains.
SqliteError shape_error(std::string message);
SqliteError no_row_error();
// Whether a row reader failed on what the row holds (a value of another storage class, contents
// it can't interpret), as against a query, a connection or a reader at odds with its query.
bool decoding_failure(const Error& e);

class Row;

// The names of a statement's columns, read from SQLite once per preparation: a row reader that
// reads by name looks each column up in it, not through SQLite's names of every column.
class Columns;

// Reading one column into a C++ type.
template <class T, class = void>
struct FromColumn;

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt, Columns* columns = nullptr) : stmt_(stmt), columns_(columns) {}

  int column_count() const;
  std::string_view column_name(int i) const;
  // The index of the column named `name`, if there is one.
  std::optional<int> index_of(std::string_view name) const;
  bool is_null(int i) const;

  // NULL into a non-optional type, or a column that does not exist, fails with a conversion
  // error naming the column.
  template <class T>
  Result<T> get(int i) const {
    return FromColumn<T>::read(*this, i);
  }
  template <class T>
  Result<T> get(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return Error(shape_error(std::string("no column named ") + std::string(name)));
    return get<T>(*i);
  }

  // Raw reads, no checks (NULL reads as 0, "" or empty).
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  Bytes blob(int i) const;
  sqlite3_stmt* handle() const { return stmt_; }

  // SQLite's storage classes.
  enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
  // True when column `i` exists and stores a value of type `t`.
  bool holds(int i, Type t) const;

  SqliteError null_error(int i, std::string_view wanted) const;
  // NULL, a missing column or a value of another type where `wanted` is read.
  SqliteError type_error(int i, std::string_view wanted) const;
  SqliteError range_error(int i, std::int64_t v) const;

 private:
  sqlite3_stmt* stmt_;
  Columns* columns_;  // none: names are searched in SQLite's own
};

// Values are read only from a column that stores their own type (an integer also into a
// double), and integers only when they fit: SQLite's own conversions would turn 'abc' into 0
// and cut 4294967297 to 1 without a word.
template <class T>
struct FromColumn<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Row& r, int i) {
    if (!r.holds(i, Row::Type::integer)) return Error(r.type_error(i, "an integer"));
    const std::int64_t v = r.int64(i);
    if (!std::in_range<T>(v)) return Error(r.range_error(i, v));
    return static_cast<T>(v);
  }
};
template <>
struct FromColumn<bool> {
  static Result<bool> read(const Row& r, int i) {
    if (!r.holds(i, Row::Type::integer)) return Error(r.type_error(i, "an integer"));
    return r.int64(i) != 0;
  }
};
template <>
struct FromColumn<double> {
  static Result<double> read(const Row& r, int i) {
    if (!r.holds(i, Row::Type::real) && !r.holds(i, Row::Type::integer)) return Error(r.type_error(i, "a number"));
    return r.real(i);
  }
};
template <>
struct FromColumn<std::string> {
  static Result<std::string> read(const Row& r, int i) {
    if (!r.holds(i, Row::Type::text)) return Error(r.type_error(i, "a text"));
    return r.text(i);
  }
};
template <>
struct FromColumn<Bytes> {
  static Result<Bytes> read(const Row& r, int i) {
    if (!r.holds(i, Row::Type::blob) && !r.holds(i, Row::Type::text)) return Error(r.type_error(i, "a blob"));
    return r.blob(i);
  }
};
template <class T>
struct FromColumn<std::optional<T>> {
  static Result<std::optional<T>> read(const Row& r, int i) {
    if (i < 0 || i >= r.column_count()) return FromColumn<T>::read(r, i).error();
    if (r.is_null(i)) return std::optional<T>{};
    BOOST_OUTCOME_TRY(auto v, FromColumn<T>::read(r, i));
    return std::optional<T>(std::move(v));
  }
};

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  Result<void> bind_null(int i);
  Result<void> bind_int64(int i, std::int64_t v);
  Result<void> bind_double(int i, double v);
  Result<void> bind_text(int i, std::string_view v);
  Result<void> bind_blob(int i, std::span<const std::byte> v);

  template <class T>
  Result<void> bind(int i, const T& v) {
    if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
      return bind_null(i);
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      return bind_int64(i, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(i, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Blob>) {
      return bind_blob(i, v.bytes);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return bind_blob(i, std::span<const std::byte>(v));
    } else if constexpr (is_optional<T>::value) {
      if (!v) return bind_null(i);
      return bind(i, *v);
    } else {
      return bind_text(i, std::string_view(v));
    }
  }
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r = success();
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Steps once: true when a row is ready (read it with `row()`), false when done.
  Result<bool> step();
  // Steps to the end, then answers how many rows the statement changed.
  Result<int> run();
  const Row& row() const { return row_; }
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }
  std::string_view sql() const;

 private:
  friend class Connection;
  struct Home;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<Home> home, std::string key, std::unique_ptr<Columns> columns);

  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  sqlite3_stmt* stmt_;
  std::shared_ptr<Home> home_;  // set when the statement goes back to a cache
  std::string key_;
  std::unique_ptr<Columns> columns_;  // kept with the statement in the cache
  Row row_;
};

// The arguments and result of one call of a user function.
class FunctionContext {
 public:
  FunctionContext(sqlite3_context* ctx, int argc, sqlite3_value** argv) : ctx_(ctx), argc_(argc), argv_(argv) {}
  int argc() const { return argc_; }
  bool is_null(int i) const;
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  bool is_text(int i) const;

  void result_null();
  void result(std::int64_t v);
  void result(double v);
  void result(std::string_view v);
  void error(std::string_view message);
  // Fails the call with SQLite's own text for a wrong type of argument.
  void type_error();

 private:
  sqlite3_context* ctx_;
  int argc_;
  sqlite3_value** argv_;
};

// How SQLite may use a user function. `deterministic` lets it factor calls out and use them in
// indexes; `innocuous` allows calls from triggers and views also when the schema is not trusted;
// `direct_only` forbids them there, so only top-level SQL can call the function.
struct FunctionFlags {
  bool deterministic = false;
  bool innocuous = false;
  bool direct_only = false;
};

// The flags of sqlite3_open_v2.
struct OpenFlags {
  static const int read_write_create;  // read-write, create, URI names, no internal mutex
  static const int read_only;          // read-only, no internal mutex
};

class Connection final : public Conn {
 public:
  static Result<Connection> open(const std::filesystem::path& path, int flags);
  // A connection on which every statement fails with `why` (a misuse): what a handle gives
  // where handing out a real connection would deadlock.
  static Result<Connection> refusing(std::string why);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection() override;

  // As a bare connection: `conn` and `read` lend this connection.
  ConnRef conn() const override;
  ReadRef read() const override;
  const Connection* own_connection() const override { return this; }

  sqlite3* handle() const;
  // True when no transaction is open.
  bool autocommit() const;
  // The main database file; none for a database without a file.
  std::optional<std::filesystem::path> file_path() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  Result<void> busy_timeout(std::chrono::milliseconds t) const;
  // Runs a script: any number of statements, without parameters.
  Result<void> exec(std::string_view sql) const;
  // A statement of its own, finalized when it is dropped. SQL holding more than one statement
  // is refused.
  Result<Statement> prepare(std::string_view sql) const;
  // A statement from this connection's cache; it returns there when dropped.
  Result<Statement> cached(std::string_view sql) const;
  void set_cache_capacity(std::size_t n) const;
  std::size_t cache_capacity() const;

  // One statement through the cache with the given parameters; answers the rows changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) const {
    BOOST_OUTCOME_TRY(auto st, cached(sql));
    BOOST_OUTCOME_TRY(st.bind_all(args...));
    return st.run();
  }
  // The first column of the first row; a query without rows fails.
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) const {
    BOOST_OUTCOME_TRY(auto v, query_optional<T>(sql, args...));
    if (!v) return Error(no_row_error());
    return std::move(*v);
  }
  // The first column of the first row, or none when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) const {
    BOOST_OUTCOME_TRY(auto st, cached(sql));
    BOOST_OUTCOME_TRY(st.bind_all(args...));
    BOOST_OUTCOME_TRY(bool has, st.step());
    if (!has) return std::optional<T>{};
    BOOST_OUTCOME_TRY(auto v, st.row().get<T>(0));
    return std::optional<T>(std::move(v));
  }
  // Calls `f(const Row&)` for every row; `f` returns `Result<void>`, and its first error stops.
  template <class F, class... A>
  Result<void> for_each(std::string_view sql, F&& f, const A&... args) const {
    BOOST_OUTCOME_TRY(auto st, cached(sql));
    BOOST_OUTCOME_TRY(st.bind_all(args...));
    for (;;) {
      BOOST_OUTCOME_TRY(bool has, st.step());
      if (!has) return success();
      BOOST_OUTCOME_TRY(f(st.row()));
    }
  }

  using Function = std::function<void(FunctionContext&)>;
  // A scalar function taking UTF-8 text.
  Result<void> create_function(const std::string& name, int nargs, FunctionFlags flags, Function f) const;
  // `f` runs before each commit; true turns the commit into a rollback. Empty removes it.
  void commit_hook(std::function<bool()> f) const;
  void rollback_hook(std::function<void()> f) const;
  // Checkpoints the write-ahead log after a commit once `frames` frames were added to it since the
  // last try or since it was started over, in place of SQLite's own checkpoint, which tries after
  // every commit once the log holds `frames`. A reader taking snapshot after snapshot keeps the log
  // from being started over, and each of those tries copied the little written since and synced
  // both files while the writer waited.
  void checkpoint_every(int frames) const;

  // The error SQLite reports for `rc` on this connection.
  SqliteError error(int rc) const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace quorvella_core::db
