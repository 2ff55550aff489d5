/*
 * Wraps SQLite's C handles in owning types and turns its result codes into Result values. A
 * Connection prepares a statement or takes an idle one from its cache; the Statement is bound,
 * stepped and read through its Row, and its destructor gives it back to the cache or finalizes it.
 * Connection and cached statements share the cache, so either may be destroyed first. The open
 * flags switch off SQLite's own locking, so callers must keep two threads from using one
 * connection at the same time.
 */
#include "core/db/sqlite.hpp"

#include <sqlite3.h>

#include <list>

#include <spdlog/spdlog.h>

namespace quorvella_core::db {

SqliteError conversion_error(std::string message) { return SqliteError::from_code(SQLITE_MISMATCH, std::move(message)); }

SqliteError shape_error(std::string message) { return SqliteError::from_code(SQLITE_RANGE, std::move(message)); }

// True for the code conversion_error sets, a value of the wrong type or NULL; the missing columns
// and out-of-range numbers of shape_error don't count.
bool decoding_failure(const Error& e) { return e.db() && e.db()->code == SQLITE_MISMATCH; }

SqliteError no_row_error() { return SqliteError::from_code(SQLITE_NOTFOUND, "query returned no rows"); }

namespace {
// SQLite's count of the memory it holds takes one process-wide lock on every allocation it makes,
// on every connection. Nothing here reads that count; with a reader and the writer both busy, the
// lock cost the writer half its time. It can be switched off only before SQLite starts, so before
// main, ahead of any open in the process.
[[maybe_unused]] const int no_memory_count = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}  // namespace

const int OpenFlags::read_write_create =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
const int OpenFlags::read_only = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// ---- rows ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  // The view points into SQLite's memory. It ends when the statement is finalized or prepared
  // again, so keep a copy for longer use.
  return n ? std::string_view(n) : std::string_view();
}

// ---- column names ----

class Columns {
 public:
  std::optional<int> index_of(sqlite3_stmt* stmt, std::string_view name) {
    // SQLite prepares a statement again on its own after a change of schema, and its columns may
    // then be others (`SELECT *` after a column was added).
    const int prepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    // The counter is read without being reset, so a value other than the remembered one means the
    // statement was prepared again since the names were copied.
    if (!read_ || prepared != prepared_) {
      names_.clear();
      const int n = sqlite3_column_count(stmt);
      names_.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt, i);
        names_.emplace_back(c ? c : "");
      }
      prepared_ = prepared;
      read_ = true;
      next_ = 0;
    }
    // A row reader asks for the columns in one order every row, mostly the query's own: the
    // column after the last one found is tried first.
    const std::size_t n = names_.size();
    // For columns a, b, c read in that order, b and c are found here at once. After c next_ is 3,
    // past the end, so the next row's a comes from the scan, at its first position.
    if (next_ < n && names_[next_] == name) return found(next_);
    for (std::size_t i = 0; i < n; ++i) {
      if (names_[i] == name) return found(i);
    }
    return std::nullopt;
  }

 private:
  int found(std::size_t i) {
    next_ = i + 1;
    return static_cast<int>(i);
  }

  bool read_ = false;
  int prepared_ = 0;
  std::size_t next_ = 0;
  std::vector<std::string> names_;
};

// A Row without a Columns object compares SQLite's names afresh at every call; both ways compare
// letter case exactly.
std::optional<int> Row::index_of(std::string_view name) const {
  if (columns_ != nullptr) return columns_->index_of(stmt_, name);
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

bool Row::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// SQLite converts without complaint: NULL reads as 0 and a text as the number it begins with.
// Where that matters, ask holds or is_null first.
std::int64_t Row::int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Row::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Row::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked after the text, since fetching the text may convert the value and so change its length
  // in bytes.
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Row::blob(int i) const {
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come out
  // empty; is_null tells them apart.
  return p ? Bytes(p, p + n) : Bytes();
}

bool Row::holds(int i, Type t) const {
  // The cast needs the values of Type to equal SQLite's type codes. Ask before reading the value,
  // because a converting read leaves the column's type undefined.
  return i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == static_cast<int>(t);
}

SqliteError Row::null_error(int i, std::string_view wanted) const {
  if (i < 0 || i >= column_count()) return shape_error(fmt::format("no column at index {}", i));
  return conversion_error(fmt::format("column {} ({}) is NULL where {} is wanted", i, column_name(i), wanted));
}

SqliteError Row::type_error(int i, std::string_view wanted) const {
  // The bounds are tested before is_null, as SQLite's answer for a column that doesn't exist is
  // undefined. null_error then sorts out which of the two cases it was.
  if (i < 0 || i >= column_count() || is_null(i)) return null_error(i, wanted);
  const char* held = "a blob";
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: held = "an integer"; break;
    case SQLITE_FLOAT: held = "a real number"; break;
    case SQLITE_TEXT: held = "a text"; break;
    default: break;
  }
  return conversion_error(fmt::format("column {} ({}) holds {} where {} is wanted", i, column_name(i), held, wanted));
}

SqliteError Row::range_error(int i, std::int64_t v) const {
  return shape_error(fmt::format("column {} ({}) holds {}, out of the range wanted", i, column_name(i), v));
}

// ---- the statement cache ----

// Idle prepared statements of one connection, most recently used first. Shared with the
// statements taken out of it, so a statement dropped after its connection just finalizes.
struct Statement::Home {
  // Limits the idle statements only; those handed out are not counted until they return.
  std::size_t capacity = 16;
  bool open = true;
  struct Idle {
    std::string sql;
    sqlite3_stmt* stmt;
    std::unique_ptr<Columns> columns;
  };
  std::list<Idle> idle;

  // The idle statement of this text, if there is one.
  std::optional<Idle> take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->sql == sql) {
        Idle out = std::move(*it);
        // Taken out of the list, a statement can't be handed to two users. A second request for
        // the same text meanwhile prepares another, and the list may later hold both.
        idle.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }
  void give_back(std::string key, sqlite3_stmt* s, std::unique_ptr<Columns> columns) {
    // After close the list is not emptied again, so a statement coming back late must be finalized
    // here or it would leak.
    if (!open || capacity == 0) {
      sqlite3_finalize(s);
      return;
    }
    // Without the reset an idle statement could keep its read transaction open and hold up
    // checkpoints. Clearing the bindings frees their copied values and lets the next user start
    // from NULLs.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    idle.push_front(Idle{std::move(key), s, std::move(columns)});
    trim();
  }
  void trim() {
    while (idle.size() > capacity) {
      // The back is the least recently used, as give_back adds at the front: with capacity 2,
      // returning A, B and C finalizes A.
      sqlite3_finalize(idle.back().stmt);
      idle.pop_back();
    }
  }
  void close() {
    open = false;
    for (auto& i : idle) sqlite3_finalize(i.stmt);
    idle.clear();
  }
};

// ---- statements ----

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<Home> home, std::string key, std::unique_ptr<Columns> columns)
    : stmt_(stmt),
      home_(std::move(home)),
      key_(std::move(key)),
      columns_(columns ? std::move(columns) : std::make_unique<Columns>()),
      row_(stmt, columns_.get()) {}

// row_ is built anew from this object's own members, because o's Row belongs to an object that has
// given up its statement. The null left in o.stmt_ makes o's destructor do nothing.
Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      home_(std::move(o.home_)),
      key_(std::move(o.key_)),
      columns_(std::move(o.columns_)),
      row_(stmt_, columns_.get()) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Statements from cached have a home; those from prepare have none and are finalized.
  if (home_) {
    home_->give_back(std::move(key_), stmt_, std::move(columns_));
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {
SqliteError stmt_error(sqlite3_stmt* s, int rc) {
  sqlite3* db = sqlite3_db_handle(s);
  return SqliteError::from_code(rc, db ? sqlite3_errmsg(db) : "");
}
}  // namespace

// Parameters count from 1, and an index the statement lacks is an error. A statement that has been
// stepped must be reset before it is bound again.
Result<void> Statement::bind_null(int i) {
  const int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) return Error(stmt_error(stmt_, rc));
  return success();
}

Result<void> Statement::bind_int64(int i, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) return Error(stmt_error(stmt_, rc));
  return success();
}

Result<void> Statement::bind_double(int i, double v) {
  const int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK) return Error(stmt_error(stmt_, rc));
  return success();
}

Result<void> Statement::bind_text(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // right after it.
  const int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Error(stmt_error(stmt_, rc));
  return success();
}

Result<void> Statement::bind_blob(int i, std::span<const std::byte> v) {
  static const std::byte empty{};
  // A null pointer would bind NULL. Pointing at a real byte with length 0 stores a zero-length
  // blob instead.
  const void* p = v.empty() ? &empty : v.data();
  const int rc = sqlite3_bind_blob64(stmt_, i, p, v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Error(stmt_error(stmt_, rc));
  return success();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken first, since later calls on the connection may replace it. The reset then
  // ends the failed run, so the statement no longer holds its transaction open.
  SqliteError e = stmt_error(stmt_, rc);
  sqlite3_reset(stmt_);
  return Error(std::move(e));
}

Result<int> Statement::run() {
  for (;;) {
    BOOST_OUTCOME_TRY(bool more, step());
    if (!more) break;
  }
  // The count belongs to the connection's latest INSERT, UPDATE or DELETE. After a statement of
  // another kind it is still the number from before.
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

// ---- user functions ----

bool FunctionContext::is_null(int i) const { return sqlite3_value_type(argv_[i]) == SQLITE_NULL; }
// The index isn't checked against the number of arguments, here or in the other argument readers.
std::int64_t FunctionContext::int64(int i) const { return sqlite3_value_int64(argv_[i]); }
double FunctionContext::real(int i) const { return sqlite3_value_double(argv_[i]); }
std::string FunctionContext::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv_[i]));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(argv_[i]))) : std::string();
}
bool FunctionContext::is_text(int i) const { return sqlite3_value_type(argv_[i]) == SQLITE_TEXT; }
void FunctionContext::result_null() { sqlite3_result_null(ctx_); }
void FunctionContext::result(std::int64_t v) { sqlite3_result_int64(ctx_, v); }
void FunctionContext::result(double v) { sqlite3_result_double(ctx_, v); }
void FunctionContext::result(std::string_view v) {
  sqlite3_result_text64(ctx_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void FunctionContext::error(std::string_view message) {
  sqlite3_result_error(ctx_, message.data(), static_cast<int>(message.size()));
}
// The calling statement fails with the code that decoding_failure looks for.
void FunctionContext::type_error() { sqlite3_result_error_code(ctx_, SQLITE_MISMATCH); }

// ---- connections ----

namespace {
struct Checkpoints {
  int every = 0;
  int next = 0;  // the log's length, in frames, from which the next commit tries
  int seen = 0;  // its length after the last commit
};
}  // namespace

// Lives on the heap and stays put when a Connection is moved, because SQLite holds the addresses
// of the hook functions and of Checkpoints kept in it.
struct Connection::State {
  sqlite3* db = nullptr;
  std::unique_ptr<Checkpoints> checkpoints;
  std::shared_ptr<Statement::Home> cache = std::make_shared<Statement::Home>();
  std::unique_ptr<std::function<bool()>> commit;
  std::unique_ptr<std::function<void()>> rollback;
  std::string refusal;  // set: every statement fails with it

  ~State() {
    if (db == nullptr) return;
    // Idle statements are finalized first, and the cache is marked closed so that statements still
    // out are finalized on their return.
    cache->close();
    // The hooks are removed because their functions die with this State, while the SQLite
    // connection may outlive it until the last statement is gone.
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_rollback_hook(db, nullptr, nullptr);
    sqlite3_wal_hook(db, nullptr, nullptr);
    // close_v2 waits for statements still held elsewhere before it frees the connection.
    sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<State> s) : s_(std::move(s)) {}
Connection::Connection(Connection&& o) noexcept = default;
Connection& Connection::operator=(Connection&& o) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  auto s = std::make_unique<State>();
  const int rc = sqlite3_open_v2(path.c_str(), &s->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = SqliteError::from_code(rc, s->db ? sqlite3_errmsg(s->db) : "");
    return Error(std::move(e));  // the State closes the half-open handle
  }
  // Codes now carry detail, such as SQLITE_CONSTRAINT_UNIQUE in place of SQLITE_CONSTRAINT, so a
  // test against a primary code must mask the rest off.
  sqlite3_extended_result_codes(s->db, 1);
  return Connection(std::move(s));
}

sqlite3* Connection::handle() const { return s_->db; }

bool Connection::autocommit() const { return sqlite3_get_autocommit(s_->db) != 0; }

std::optional<std::filesystem::path> Connection::file_path() const {
  const char* f = sqlite3_db_filename(s_->db, "main");
  // In-memory and temporary databases have an empty name.
  if (f == nullptr || *f == '\0') return std::nullopt;
  return std::filesystem::path(f);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(s_->db); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(s_->db); }

// Call it right after the failing call, as SQLite keeps only the message of the latest one.
SqliteError Connection::error(int rc) const { return SqliteError::from_code(rc, sqlite3_errmsg(s_->db)); }

Result<void> Connection::busy_timeout(std::chrono::milliseconds t) const {
  const int rc = sqlite3_busy_timeout(s_->db, static_cast<int>(t.count()));
  if (rc != SQLITE_OK) return Error(error(rc));
  return success();
}

Result<Connection> Connection::refusing(std::string why) {
  // An in-memory database gives the calls that use the handle directly something real to work on,
  // while exec and prepare refuse. cached refuses through prepare, its cache being empty. An empty
  // why would count as no refusal.
  BOOST_OUTCOME_TRY(Connection c, open(":memory:", OpenFlags::read_write_create));
  c.s_->refusal = std::move(why);
  return c;
}

Result<void> Connection::exec(std::string_view sql) const {
  if (!s_->refusal.empty()) return Error(SqliteError::from_code(SQLITE_MISUSE, s_->refusal));
  // sqlite3_exec reads up to a NUL, which a string_view doesn't promise. The script stops at its
  // first failing statement, and what ran before stands unless a transaction is rolled back.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(s_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return success();
  std::string m = message ? message : "";
  sqlite3_free(message);
  return Error(SqliteError::from_code(rc, std::move(m)));
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  if (!s_->refusal.empty()) return Error(SqliteError::from_code(SQLITE_MISUSE, s_->refusal));
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(s_->db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return Error(error(rc));
  // Blank text or a lone comment prepares without an error but gives no statement.
  if (st == nullptr) return Error(SqliteError::from_code(SQLITE_MISUSE, "empty statement"));
  // Owned from here on, so the error return below finalizes it.
  Statement out(st, nullptr, {}, nullptr);
  // SQLite stops after the first statement; a second one would be dropped without a word.
  const auto rest = static_cast<std::size_t>(sql.data() + sql.size() - tail);
  if (rest > 0) {
    sqlite3_stmt* next = nullptr;
    // Preparing the rest tells a harmless tail from a second statement: "SELECT 1; -- note"
    // passes, "SELECT 1; SELECT 2" is refused, and so is a tail that doesn't parse.
    const int tail_rc = sqlite3_prepare_v2(s_->db, tail, static_cast<int>(rest), &next, nullptr);
    sqlite3_finalize(next);
    if (tail_rc != SQLITE_OK || next != nullptr)
      return Error(SqliteError::from_code(
          SQLITE_MISUSE, fmt::format("more than one statement where one is run (use exec for a script): {}", sql)));
  }
  return out;
}

Result<Statement> Connection::cached(std::string_view sql) const {
  if (auto idle = s_->cache->take(sql))
    return Statement(idle->stmt, s_->cache, std::move(idle->sql), std::move(idle->columns));
  BOOST_OUTCOME_TRY(Statement st, prepare(sql));
  // With a home set, the destructor returns the statement to the cache. The key is the exact text,
  // so the same query spaced differently is a separate entry.
  st.home_ = s_->cache;
  st.key_ = std::string(sql);
  return st;
}

void Connection::set_cache_capacity(std::size_t n) const {
  // Lowering the limit finalizes the surplus at once; 0 empties the cache and keeps it empty.
  s_->cache->capacity = n;
  s_->cache->trim();
}

std::size_t Connection::cache_capacity() const { return s_->cache->capacity; }

namespace {
void call_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* f = static_cast<Connection::Function*>(sqlite3_user_data(ctx));
  FunctionContext fc(ctx, argc, argv);
  // An exception must not pass through SQLite's C frames, so it becomes the SQL error of the
  // calling statement.
  try {
    (*f)(fc);
  } catch (const std::exception& e) {
    fc.error(e.what());
  } catch (...) {
    fc.error("user function failed");
  }
}

// SQLite calls this when the function is replaced or the connection is freed.
void drop_function(void* p) { delete static_cast<Connection::Function*>(p); }

int checkpoint_hook(void* p, sqlite3* db, const char* name, int frames) {
  auto* at = static_cast<Checkpoints*>(p);
  // With every = 1000, a commit that brings the log to 1000 frames tries and sets next to 2000. If
  // the log then starts over and stands at 3, less than the 1000 seen, next goes back to 1000.
  if (frames < at->seen) at->next = at->every;  // the log was started over
  at->seen = frames;
  if (frames < at->next) return SQLITE_OK;
  // Measured from the present length, so while a reader holds the log back a try comes after
  // another every frames, not at each commit.
  at->next = frames + at->every;
  // As SQLite's own, whatever the checkpoint answers: the commit is in the log already, and what
  // wasn't copied is copied by a later try.
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

int call_commit(void* p) {
  try {
    // A nonzero answer makes SQLite roll back, so a hook returning true refuses the commit, and
    // one that throws counts as refusing. The hook must not run statements on this connection.
    return (*static_cast<std::function<bool()>*>(p))() ? 1 : 0;
  } catch (...) {
    spdlog::error("a commit hook failed; rolling the transaction back");
    return 1;
  }
}

void call_rollback(void* p) {
  try {
    (*static_cast<std::function<void()>*>(p))();
  } catch (...) {
    spdlog::error("a rollback hook failed");
  }
}
}  // namespace

Result<void> Connection::create_function(const std::string& name, int nargs, FunctionFlags how, Function f) const {
  auto* heap = new Function(std::move(f));
  const int flags = SQLITE_UTF8 | (how.deterministic ? SQLITE_DETERMINISTIC : 0) | (how.innocuous ? SQLITE_INNOCUOUS : 0) |
                    (how.direct_only ? SQLITE_DIRECTONLY : 0);
  // SQLite calls drop_function on the copy also when registering fails.
  const int rc =
      sqlite3_create_function_v2(s_->db, name.c_str(), nargs, flags, heap, call_function, nullptr, nullptr, drop_function);
  if (rc != SQLITE_OK) return Error(error(rc));
  return success();
}

namespace {
// Installs `f` as one of SQLite's hooks (or removes the hook when `f` is empty); `slot` keeps
// the function alive while SQLite holds its address.
template <class Fn, class Hook, class Call>
void set_hook(sqlite3* db, std::unique_ptr<Fn>& slot, Fn f, Hook hook, Call call) {
  if (!f) {
    // SQLite lets go of the address before the function behind it is freed.
    hook(db, nullptr, nullptr);
    slot.reset();
    return;
  }
  auto next = std::make_unique<Fn>(std::move(f));
  hook(db, call, next.get());
  // The old function is freed only here, after SQLite has been given the new one's address.
  slot = std::move(next);
}
}  // namespace

void Connection::commit_hook(std::function<bool()> f) const {
  set_hook(s_->db, s_->commit, std::move(f), sqlite3_commit_hook, call_commit);
}

void Connection::rollback_hook(std::function<void()> f) const {
  set_hook(s_->db, s_->rollback, std::move(f), sqlite3_rollback_hook, call_rollback);
}

void Connection::checkpoint_every(int frames) const {
  s_->checkpoints = std::make_unique<Checkpoints>(Checkpoints{frames, frames, 0});
  // SQLite has one WAL hook for each connection and its automatic checkpoints use it too, so this
  // replaces them, and setting wal_autocheckpoint later would replace this.
  sqlite3_wal_hook(s_->db, checkpoint_hook, s_->checkpoints.get());
}

}  // namespace quorvella_core::db
