#pragma once
// Borrowed connections and units of work.
//
// `ConnRef` is the writing connection as `conn` gives it: the `Db`'s writer with its mutex held,
// a bare connection, or the connection of an open unit. `Tx` is a unit of work: "BEGIN
// IMMEDIATE" on a connection without a transaction, otherwise a savepoint "tx_N"; dropped
// without commit it rolls back. `ReadRef` is a connection for reading: one of the `Db`'s pooled
// readers, or a lent connection switched to query_only while the read lives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/sync/worker.hpp"

namespace quorvella_core::db {

class ConnRef {
 public:
  enum class Form { held, plain, in_unit };

  // The writer of a `Db`, its mutex held for as long as this lives; `keep` keeps the writer's
  // shared state alive meanwhile, and `owner` names the holding thread until then.
  static ConnRef held(const Connection& c, std::unique_lock<std::mutex> lock, std::shared_ptr<const void> keep,
                      std::atomic<std::thread::id>* owner);
  static ConnRef plain(const Connection& c);
  static ConnRef in_unit(const Connection& c);
  // A connection of its own on which every statement fails with `why`.
  static ConnRef refused(std::string why);

  ConnRef(ConnRef&& o) noexcept;
  // Member-wise assignment would let go of the writer before unlocking its mutex.
  ConnRef& operator=(ConnRef&&) = delete;
  ~ConnRef();

  const Connection& operator*() const { return *c_; }
  const Connection* operator->() const { return c_; }
  Form form() const { return form_; }

  // Begins a unit of work on the connection. The unit borrows this reference, which must
  // outlive it...
  Result<Tx> tx() &;
  // ...or, on a temporary, takes it over (and with it the writer's lock).
  Result<Tx> tx() &&;

 private:
  ConnRef(const Connection* c, std::unique_lock<std::mutex> lock, std::shared_ptr<const void> keep, Form form)
      : c_(c), keep_(std::move(keep)), lock_(std::move(lock)), form_(form) {}
  const Connection* c_;
  std::shared_ptr<const void> keep_;  // declared before the lock, so the lock goes first
  std::unique_lock<std::mutex> lock_;
  std::atomic<std::thread::id>* owner_ = nullptr;
  Form form_;
};

class Tx final : public Conn, public sync::worker::Savepoint {
 public:
  // "BEGIN IMMEDIATE" when the connection is in autocommit mode, else a new savepoint.
  static Result<Tx> begin(const Connection& c);

  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  // Rolls back a unit that was not committed.
  ~Tx() override;

  // Ends the unit. Fails when the transaction is already gone (SQLite rolled it back, or it was
  // ended elsewhere), or when COMMIT or RELEASE fails; the unit then rolls back when dropped.
  Result<void> commit();

  ConnRef conn() const override;
  // Lends the unit's own connection: it sees the unit's uncommitted rows and refuses writes,
  // the unit's included, while the read lives.
  ReadRef read() const override;
  const Connection* own_connection() const override { return c_; }
  Result<sync::worker::Sp> savepoint_named(std::string name) const override;

  bool nested() const { return nested_; }
  // The savepoint's name ("tx_" and a number); empty for a top-level unit.
  const std::string& name() const { return name_; }
  const Connection& connection() const { return *c_; }

 private:
  friend class ConnRef;
  Tx(const Connection* c, std::string commit, std::string rollback, bool nested, std::string name);

  const Connection* c_;
  std::string commit_;
  std::optional<std::string> rollback_;  // cleared once committed or found ended
  bool nested_;
  std::string name_;
  std::optional<ConnRef> held_;  // a reference the unit took over
};

// The pool of reading connections. With `size` 0 (while the database is being opened) there
// are no readers and reads borrow the writer.
struct Readers {
  // A reader out of the pool, and how many reads of its thread share it.
  struct Held {
    explicit Held(Connection c) : conn(std::move(c)) {}
    Connection conn;
    int reads = 0;
  };
  std::condition_variable cond;
  std::mutex pool;
  std::vector<Connection> idle;
  std::unordered_map<std::thread::id, std::unique_ptr<Held>> held;
  std::size_t size = 0;
  std::chrono::milliseconds wait = std::chrono::seconds(30);
};

class ReadRef {
 public:
  // A thread that already holds a reader of the pool is lent that one again, so nested reads
  // never wait on each other. Otherwise waits up to the pool's `wait` for an idle connection and
  // takes the one returned last; past it, every statement on the read fails.
  static ReadRef take(std::shared_ptr<Readers> pool);
  // Lends `c`, switched to query_only until this is dropped.
  static ReadRef lent(ConnRef c);

  ReadRef(ReadRef&& o) noexcept;
  ReadRef& operator=(ReadRef&&) = delete;
  ReadRef(const ReadRef&) = delete;
  ~ReadRef();

  const Connection& operator*() const { return held_ ? held_->conn : lent_ ? **lent_ : *own_; }
  const Connection* operator->() const { return &**this; }
  bool pooled() const { return held_ != nullptr; }

 private:
  ReadRef() = default;
  std::shared_ptr<Readers> pool_;
  Readers::Held* held_ = nullptr;  // pooled
  std::thread::id owner_;
  std::optional<Connection> own_;  // refusing: no reader came free
  std::optional<ConnRef> lent_;
  bool prior_query_only_ = false;
};

// The bare-connection unit of work used while opening: `Tx::begin`, `f`, `commit`.
template <class F>
auto atomic(const Connection& c, F&& f) {
  return c.atomic(std::forward<F>(f));
}

// Runs `f(const Connection&)` on one snapshot: a read transaction on a reader of `c` (inside a
// unit, the unit's own connection). Pass the connection on as the `Conn` of what `f` calls, so
// every read of the answer sees the same rows.
template <class F>
auto read_snapshot(const Conn& c, F&& f) {
  using R = std::invoke_result_t<F&, const Connection&>;
  auto on = [&](const Connection& r) -> R {
    const bool begin = r.autocommit();
    if (begin) {
      if (auto b = r.exec("BEGIN"); !b) return R(std::move(b).error());
    }
    R out = f(r);
    if (begin) {
      if (auto e = r.exec("COMMIT"); !e) return R(std::move(e).error());
    }
    return out;
  };
  // A unit's or a bare connection is read as it is: lending it read-only and back would throw
  // away every statement it has prepared.
  if (const Connection* own = c.own_connection()) return on(*own);
  ReadRef r = c.read();
  return on(*r);
}

// Runs `f(const Connection&)` on a reader of the handle, or on a unit's or a bare connection as
// it is, for a read of one statement or a few that needn't share a snapshot.
template <class F>
auto read_on(const Conn& c, F&& f) {
  if (const Connection* own = c.own_connection()) return f(*own);
  ReadRef r = c.read();
  return f(*r);
}

template <class F>
auto Conn::atomic(F&& f) const {
  using R = std::invoke_result_t<F&, Tx&>;
  ConnRef c = conn();
  Result<Tx> tx = c.tx();
  if (!tx) return R(std::move(tx).error());
  R out = f(tx.value());
  if (!out) return out;  // the unit rolls back as it is dropped
  Result<void> done = tx.value().commit();
  if (!done) return R(std::move(done).error());
  return out;
}

}  // namespace quorvella_core::db
