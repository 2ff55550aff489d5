/*
 * Opens the SQLite file, brings its schema up to date and answers small reads and writes on it.
 * open() creates the file, sets the connection up and runs the schema steps the file lacks, each
 * in its own transaction. Each method after that takes `mutex_`, prepares one statement, binds,
 * steps and lets Statement finalize it on the way out. Errors are returned as text and not thrown;
 * single-value reads share first_text(), where no row means none and not a failure.
 */
#include "server/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

namespace quorvella_server {

namespace {

// Later routes add their steps at the end.
constexpr std::array steps = {
    R"(CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT, name TEXT, created_at TEXT NOT NULL);
       CREATE TABLE rows (entity TEXT NOT NULL, id TEXT NOT NULL, project_id TEXT, seq INTEGER NOT NULL,
                          row_json TEXT NOT NULL, PRIMARY KEY (entity, id));
       CREATE INDEX rows_seq ON rows(project_id, seq);
       CREATE TABLE blobs (hash TEXT PRIMARY KEY, size INTEGER NOT NULL, created_at TEXT NOT NULL);
       CREATE TABLE claims (project_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, claimed_at TEXT NOT NULL);)",
    R"(CREATE TABLE routing_choices (user_id TEXT PRIMARY KEY, choice TEXT NOT NULL);
       CREATE TABLE routing_studio (id INTEGER PRIMARY KEY CHECK (id = 1), policy_json TEXT NOT NULL);)",
    R"(CREATE TABLE kept (name TEXT PRIMARY KEY, value_json TEXT NOT NULL);)",
    // The sync relay: a history per film ("p/" + id) and per person ("u/" + id), its rows as they
    // stand with the seq that last wrote each, and the batches taken with their replies.
    R"(CREATE TABLE sync_histories (history TEXT PRIMARY KEY, head INTEGER NOT NULL, floor INTEGER NOT NULL);
       CREATE TABLE sync_changes (history TEXT NOT NULL, seq INTEGER NOT NULL, entity TEXT NOT NULL,
                                  entity_id TEXT NOT NULL, op TEXT NOT NULL, row_json TEXT, project_id TEXT,
                                  mutation_id TEXT, sender TEXT NOT NULL, PRIMARY KEY (history, seq));
       CREATE TABLE sync_rows (history TEXT NOT NULL, entity TEXT NOT NULL, entity_id TEXT NOT NULL,
                               row_json TEXT NOT NULL, version INTEGER NOT NULL, project_id TEXT,
                               PRIMARY KEY (history, entity, entity_id));
       CREATE TABLE sync_batches (mutation_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, body TEXT NOT NULL,
                                  reply TEXT NOT NULL);)",
    // A claim names the claimer's own claim id, so that asking again with it is the same claim.
    R"(ALTER TABLE claims ADD COLUMN claim_id TEXT NOT NULL DEFAULT '';)",
    // The generation service's presses: who pressed, on which film, the body as sent, how far
    // it got ("running", "done", "failed", "cancelled"; "abandoned" for an intent given up before
    // it arrived) and the hashes it made, so that a restarted server answers for them and goes on
    // with those still running.
    R"(CREATE TABLE presses (intent TEXT PRIMARY KEY, user_id TEXT NOT NULL, project_id TEXT NOT NULL,
                             body TEXT NOT NULL, state TEXT NOT NULL, results_json TEXT NOT NULL DEFAULT '[]',
                             created_at TEXT NOT NULL);)",
    // The account service's sessions, so that a restart signs nobody out: whose, the hash of
    // the refresh token in force and whether it has ended; and every refresh token given, by its
    // hash, so that a rotated-out one is told from one never given. No token is kept as text.
    R"(CREATE TABLE sessions (id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, current_hash TEXT NOT NULL,
                              ended INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
       CREATE TABLE session_tokens (hash TEXT PRIMARY KEY, session_id INTEGER NOT NULL REFERENCES sessions (id));)",
};

// Reads the connection's latest error, so it has to run before any other call on `db`.
std::string failure(sqlite3* db, std::string_view what) { return fmt::format("{}: {}", what, sqlite3_errmsg(db)); }

// UTC in whole seconds at a fixed width, so sorting the text sorts by time; presses() relies on
// that.
std::string now_stamp() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Finalizes on each way out of a method, early error returns included. Finalizing a null statement
// does nothing, so a failed prepare needs no special case.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

quorvella_base::Outcome<std::unique_ptr<Store>, std::string> Store::open(
    const std::optional<std::filesystem::path>& file) {
  sqlite3* db = nullptr;
  std::string name = file ? file->string() : std::string(":memory:");
  // Made by us first, readable by the owner only: SQLite would make it 0644, and its journal
  // files take the database's mode.
  if (file) {
    // The mode counts only when this call creates the file; one that exists keeps its own. A
    // failure isn't reported here, since the open below meets the same path and gives its own
    // error. The descriptor is closed before SQLite opens the file, because closing one drops the
    // process's POSIX locks on that file.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // once: `mutex_` has to be held around each use.
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before `rc` is looked at, because SQLite usually hands out a connection even when
  // opening fails, and it must still be closed. The error text is built before the store is
  // destroyed.
  std::unique_ptr<Store> store(new Store(db));
  if (rc != SQLITE_OK) return failure(db, fmt::format("couldn't open {}", name));
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // With a write-ahead log, FULL syncs the log at each commit, so a committed change outlasts a
  // power cut.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure(db, "couldn't set up the database");
  int version = 0;
  {
    // The inner block finalizes this statement before the steps run, so no open read is left on
    // the connection while the schema changes.
    Statement st;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st.s, nullptr) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
      return failure(db, "couldn't read the schema version");
    version = sqlite3_column_int(st.s, 0);
  }
  // With the seven steps above, a file at schema 8 is refused: this code can't know what the
  // eighth changed.
  if (version > static_cast<int>(steps.size()))
    return fmt::format("{} was written by a newer server (schema {})", name, version);
  // `user_version` counts the steps already done, so it is also the index of the next. A new file
  // is at 0 and runs them all; one at 5 runs indexes 5 and 6 and ends at 7. Reordering or
  // inserting steps would make old files skip or repeat one.
  for (auto i = static_cast<std::size_t>(version); i < steps.size(); ++i) {
    std::string script = fmt::format("BEGIN IMMEDIATE; {}\nPRAGMA user_version = {}; COMMIT;", steps[i], i + 1);
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is taken before the ROLLBACK, which would overwrite it. The script stops at
      // its first error and leaves the transaction open, hence the rollback. Steps committed
      // before this one stay, and the next open goes on from there.
      std::string text = failure(db, fmt::format("couldn't bring the schema to step {}", i + 1));
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return text;
    }
  }
  return store;
}

// Accepts a null connection, as when opening gave none.
Store::~Store() { sqlite3_close_v2(db_); }

// Adding a user who is there already succeeds and changes nothing: OR IGNORE keeps the first row
// with its first `created_at`.
quorvella_base::Outcome<void, std::string> Store::add_user(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO users (id, created_at) VALUES (?1, ?2)", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return failure(db_, "couldn't keep the user");
  std::string stamp = now_stamp();
  sqlite3_bind_text(st.s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, stamp.data(), static_cast<int>(stamp.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return failure(db_, "couldn't keep the user");
  return quorvella_base::outcome::success();
}

// A read that fails answers false, the same as an unknown user.
bool Store::has_user(std::string_view id) const {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM users WHERE id = ?1", -1, &st.s, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(st.s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  return sqlite3_step(st.s) == SQLITE_ROW;
}

namespace {

void bind(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The first column of the one row the statement reads, none without a row.
quorvella_base::Outcome<std::optional<std::string>, std::string> first_text(sqlite3* db, Statement& st,
                                                                          std::string_view what) {
  // Three ways out: no row is a success holding none, a row is a success holding its text, and
  // anything else is a failure. Expects a statement that is bound but not yet stepped.
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return quorvella_base::outcome::success(std::optional<std::string>());
  if (rc != SQLITE_ROW) return quorvella_base::outcome::failure(failure(db, what));
  // The text before its byte count, as the count belongs to the converted value. A NULL column
  // gives "" with length 0, so it differs from a missing row.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  return quorvella_base::outcome::success(
      std::optional<std::string>(std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0)))));
}

}  // namespace

// None means the user has made no choice yet, which the caller must tell from a failed read.
quorvella_base::Outcome<std::optional<std::string>, std::string> Store::routing_choice(std::string_view user) const {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT choice FROM routing_choices WHERE user_id = ?1", -1, &st.s, nullptr) != SQLITE_OK)
    return quorvella_base::outcome::failure(failure(db_, "couldn't read the routing choice"));
  bind(st.s, 1, user);
  return first_text(db_, st, "couldn't read the routing choice");
}

// Inserts or replaces in one statement, so there is no gap between looking and writing, and a user
// has at most one choice.
quorvella_base::Outcome<void, std::string> Store::set_routing_choice(std::string_view user, std::string_view choice) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO routing_choices (user_id, choice) VALUES (?1, ?2) "
                         "ON CONFLICT(user_id) DO UPDATE SET choice = excluded.choice",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return failure(db_, "couldn't keep the routing choice");
  bind(st.s, 1, user);
  bind(st.s, 2, choice);
  if (sqlite3_step(st.s) != SQLITE_DONE) return failure(db_, "couldn't keep the routing choice");
  return quorvella_base::outcome::success();
}

// The table's CHECK allows no id but 1, so there is one policy at most; none until
// set_studio_policy() has run.
quorvella_base::Outcome<std::optional<std::string>, std::string> Store::studio_policy() const {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT policy_json FROM routing_studio WHERE id = 1", -1, &st.s, nullptr) != SQLITE_OK)
    return quorvella_base::outcome::failure(failure(db_, "couldn't read the studio's routing"));
  return first_text(db_, st, "couldn't read the studio's routing");
}

// The id is fixed at 1, so a second call meets the conflict and replaces the policy.
quorvella_base::Outcome<void, std::string> Store::set_studio_policy(std::string_view policy) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO routing_studio (id, policy_json) VALUES (1, ?1) "
                         "ON CONFLICT(id) DO UPDATE SET policy_json = excluded.policy_json",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return failure(db_, "couldn't keep the studio's routing");
  bind(st.s, 1, policy);
  if (sqlite3_step(st.s) != SQLITE_DONE) return failure(db_, "couldn't keep the studio's routing");
  return quorvella_base::outcome::success();
}

// None when nothing was kept under that name. The text comes back as stored and isn't parsed here.
quorvella_base::Outcome<std::optional<std::string>, std::string> Store::kept(std::string_view name) const {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT value_json FROM kept WHERE name = ?1", -1, &st.s, nullptr) != SQLITE_OK)
    return quorvella_base::outcome::failure(failure(db_, "couldn't read what the server kept"));
  bind(st.s, 1, name);
  return first_text(db_, st, "couldn't read what the server kept");
}

// Replaces the whole document under the name. Nothing is merged, so a caller that changes a part
// must write all of it back.
quorvella_base::Outcome<void, std::string> Store::keep(std::string_view name, std::string_view value_json) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO kept (name, value_json) VALUES (?1, ?2) "
                         "ON CONFLICT (name) DO UPDATE SET value_json = excluded.value_json",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return quorvella_base::outcome::failure(failure(db_, "couldn't keep it"));
  bind(st.s, 1, name);
  bind(st.s, 2, value_json);
  if (sqlite3_step(st.s) != SQLITE_DONE) return quorvella_base::outcome::failure(failure(db_, "couldn't keep it"));
  return quorvella_base::outcome::success();
}

// Called again with the same intent it overwrites each column but `created_at`, which is left out
// of the update. A press kept as "running" and later as "done" so holds its place in the order
// presses() gives.
quorvella_base::Outcome<void, std::string> Store::keep_press(const Press& press) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO presses (intent, user_id, project_id, body, state, results_json, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (intent) DO UPDATE SET user_id = "
                         "excluded.user_id, project_id = excluded.project_id, body = excluded.body, state = "
                         "excluded.state, results_json = excluded.results_json",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return failure(db_, "couldn't keep the press");
  bind(st.s, 1, std::string_view(press.intent));
  bind(st.s, 2, std::string_view(press.user));
  bind(st.s, 3, std::string_view(press.project));
  bind(st.s, 4, std::string_view(press.body));
  bind(st.s, 5, std::string_view(press.state));
  bind(st.s, 6, std::string_view(press.results_json));
  const std::string stamp = now_stamp();
  // Bound on each call, but it takes effect only when the press is new.
  bind(st.s, 7, std::string_view(stamp));
  if (sqlite3_step(st.s) != SQLITE_DONE) return failure(db_, "couldn't keep the press");
  return quorvella_base::outcome::success();
}

// Oldest first. Stamps have whole seconds, so presses of the same second are put in order by
// intent, and the list comes out the same each time.
quorvella_base::Outcome<std::vector<Store::Press>, std::string> Store::presses() const {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT intent, user_id, project_id, body, state, results_json FROM presses ORDER BY "
                         "created_at, intent",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return quorvella_base::outcome::failure(failure(db_, "couldn't read the presses"));
  // Reads a column of the current row, with NULL as "". The column numbers follow the SELECT
  // above, and the braces below fill Press in the order its fields are declared, so the three must
  // change together.
  auto text = [&](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
    return std::string(t != nullptr ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, i)));
  };
  std::vector<Press> out;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) out.push_back({text(0), text(1), text(2), text(3), text(4), text(5)});
  // The loop ends on the last row and on an error alike. Without this check a read that broke off
  // halfway would pass for a shorter list.
  if (rc != SQLITE_DONE) return quorvella_base::outcome::failure(failure(db_, "couldn't read the presses"));
  return out;
}

}  // namespace quorvella_server
