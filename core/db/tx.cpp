/*
 * Hands out connections for writing and reading, and ends through destructors what was begun on
 * them. A write goes from a ConnRef to Tx::begin, which opens a transaction or, inside one, a
 * savepoint; unless commit succeeds, the Tx destructor undoes it. Reads take a pooled connection
 * shared per thread, or borrow a given one with query_only set. SQLite's autocommit state tells
 * whether a transaction is still open.
 */
#include "core/db/tx.hpp"

#include <atomic>
#include <cstdint>

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quorvella_core::db {

namespace {

// One number per savepoint ever begun in the process, so no two share a name.
std::atomic<std::uint64_t> savepoints{0};

constexpr const char* ended_nested = "the unit of work this belongs to has already ended";
constexpr const char* ended_top = "the database rolled this change back";

// A connection on which every statement fails with `why`. Making one opens an in-memory
// database; when even that fails the process can't go on safely.
Connection refusing(const std::string& why) {
  auto c = Connection::refusing(why);
  if (!c) {
    spdlog::critical("couldn't make a refusing connection ({}) for: {}", c.error(), why);
    std::abort();
  }
  return std::move(c).value();
}

}  // namespace

// ---- ConnRef ----

ConnRef ConnRef::held(const Connection& c, std::unique_lock<std::mutex> lock, std::shared_ptr<const void> keep,
                      std::atomic<std::thread::id>* owner) {
  ConnRef r(&c, std::move(lock), std::move(keep), Form::held);
  r.owner_ = owner;
  if (owner) owner->store(std::this_thread::get_id());
  return r;
}

ConnRef ConnRef::refused(std::string why) {
  auto own = std::make_shared<Connection>(refusing(why));
  // keep_ owns this connection; moving the shared pointer leaves the pointee where it is, so `p`
  // stays valid.
  const Connection* p = own.get();
  return ConnRef(p, {}, std::move(own), Form::plain);
}

ConnRef::ConnRef(ConnRef&& o) noexcept
    : c_(o.c_),
      keep_(std::move(o.keep_)),
      lock_(std::move(o.lock_)),
      owner_(std::exchange(o.owner_, nullptr)),
      form_(o.form_) {}

ConnRef::~ConnRef() {
  // Runs before the members go, so the id is cleared while the mutex is still held and can't wipe
  // out the next holder's.
  if (owner_ && lock_.owns_lock()) owner_->store(std::thread::id());
}
ConnRef ConnRef::plain(const Connection& c) { return ConnRef(&c, {}, nullptr, Form::plain); }
ConnRef ConnRef::in_unit(const Connection& c) { return ConnRef(&c, {}, nullptr, Form::in_unit); }

Result<Tx> ConnRef::tx() & {
  switch (form_) {
    case Form::held:
      // Begun inside a leftover transaction, the unit would become a mere savepoint and its commit
      // wouldn't be durable. It also means that a held reference carries one open unit at a time.
      if (!c_->autocommit()) {
        spdlog::error("a transaction was left open on the database connection; rolling it back");
        BOOST_OUTCOME_TRY(c_->exec("ROLLBACK"));
      }
      break;
    case Form::plain: break;
    case Form::in_unit:
      // Without this check, begin would open a fresh top-level transaction whose commit stands
      // apart from the unit that ended.
      if (c_->autocommit()) return Error::invalid_state(ended_nested);
      break;
  }
  return Tx::begin(*c_);
}

Result<Tx> ConnRef::tx() && {
  BOOST_OUTCOME_TRY(Tx t, tx());
  // The lock moves into the unit, whose destructor body runs before held_ is destroyed, so a
  // rollback still happens under the mutex.
  if (form_ == Form::held) t.held_.emplace(std::move(*this));
  return t;
}

// ---- Tx ----

Tx::Tx(const Connection* c, std::string commit, std::string rollback, bool nested, std::string name)
    : c_(c), commit_(std::move(commit)), rollback_(std::move(rollback)), nested_(nested), name_(std::move(name)) {}

// Moving a std::optional leaves the source engaged; exchanging rollback_ for nullopt keeps the
// moved-from unit from rolling back the live one.
Tx::Tx(Tx&& o) noexcept
    : Conn(o),
      Savepoint(o),
      c_(o.c_),
      commit_(std::move(o.commit_)),
      rollback_(std::exchange(o.rollback_, std::nullopt)),
      nested_(o.nested_),
      name_(std::move(o.name_)),
      held_(std::exchange(o.held_, std::nullopt)) {}

Result<Tx> Tx::begin(const Connection& c) {
  if (c.autocommit()) {
    BOOST_OUTCOME_TRY(c.exec("BEGIN IMMEDIATE"));
    return Tx(&c, "COMMIT", "ROLLBACK", false, {});
  }
  std::string name = "tx_" + std::to_string(savepoints.fetch_add(1));
  BOOST_OUTCOME_TRY(c.exec("SAVEPOINT " + name));
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, hence the RELEASE after
  // it: "ROLLBACK TO tx_7; RELEASE tx_7".
  return Tx(&c, "RELEASE " + name, "ROLLBACK TO " + name + "; RELEASE " + name, true, name);
}

Result<void> Tx::commit() {
  if (!rollback_) return Error::invalid_state(nested_ ? ended_nested : ended_top);
  if (c_->autocommit()) {
    rollback_.reset();
    return Error::invalid_state(nested_ ? ended_nested : ended_top);
  }
  // On failure rollback_ stays set, so the destructor still tries to roll back. What a RELEASE
  // keeps lasts only if the outermost transaction commits.
  BOOST_OUTCOME_TRY(c_->exec(commit_));
  rollback_.reset();
  return success();
}

Tx::~Tx() {
  if (!rollback_ || c_->autocommit()) return;
  if (auto r = c_->exec(*rollback_); !r) spdlog::warn("couldn't roll back a unit of work: {}", r.error());
}

ConnRef Tx::conn() const { return ConnRef::in_unit(*c_); }

ReadRef Tx::read() const { return ReadRef::lent(conn()); }

Result<sync::worker::Sp> Tx::savepoint_named(std::string name) const {
  BOOST_OUTCOME_TRY(c_->exec("SAVEPOINT " + name));
  return sync::worker::Sp(std::move(name), c_);
}

// ---- a bare connection as `Conn` ----

ConnRef Connection::conn() const { return ConnRef::plain(*this); }

ReadRef Connection::read() const { return ReadRef::lent(conn()); }

// ---- ReadRef ----

ReadRef ReadRef::take(std::shared_ptr<Readers> pool) {
  ReadRef r;
  r.owner_ = std::this_thread::get_id();
  {
    std::unique_lock lock(pool->pool);
    auto at = pool->held.find(r.owner_);
    if (at == pool->held.end()) {
      if (!pool->cond.wait_for(lock, pool->wait, [&] { return !pool->idle.empty(); })) {
        const std::string why = fmt::format("no database reader came free within {} ms", pool->wait.count());
        lock.unlock();
        spdlog::error("{}", why);
        // held_ and pool_ stay null on this path, so the destructor returns nothing to the pool.
        r.own_.emplace(refusing(why));
        return r;
      }
      auto held = std::make_unique<Readers::Held>(std::move(pool->idle.back()));
      pool->idle.pop_back();
      at = pool->held.emplace(r.owner_, std::move(held)).first;
    }
    ++at->second->reads;
    r.held_ = at->second.get();
  }
  r.pool_ = std::move(pool);
  return r;
}

ReadRef ReadRef::lent(ConnRef c) {
  ReadRef r;
  auto prior = c->query_value<bool>("PRAGMA query_only");
  // A nested lent read finds the flag already on and leaves it, so the read that set it is the one
  // to clear it.
  r.prior_query_only_ = prior && prior.value();
  // Setting the flag expires every prepared statement of the connection, so a connection that
  // is read-only already is left as it is.
  if (!r.prior_query_only_) {
    if (auto on = c->exec("PRAGMA query_only = ON"); !on) {
      spdlog::error("couldn't make a lent connection read-only: {}", on.error());
    }
  }
  r.lent_.emplace(std::move(c));
  return r;
}

ReadRef::ReadRef(ReadRef&& o) noexcept
    : pool_(std::move(o.pool_)),
      held_(std::exchange(o.held_, nullptr)),
      owner_(o.owner_),
      own_(std::exchange(o.own_, std::nullopt)),
      lent_(std::exchange(o.lent_, std::nullopt)),
      prior_query_only_(o.prior_query_only_) {}

ReadRef::~ReadRef() {
  if (lent_) {
    if (prior_query_only_) return;
    if (auto r = (*lent_)->exec("PRAGMA query_only = OFF"); !r) {
      spdlog::error("couldn't make a lent connection writable again: {}", r.error());
    }
    return;
  }
  if (!held_ || !pool_) return;
  std::unique_lock lock(pool_->pool);
  if (--held_->reads > 0) return;  // an outer read of the same thread still uses it
  // Looked up by the thread that took the reader, since the drop may happen on another. Out of the
  // map and not yet idle, the connection can't be handed to anyone, so the ROLLBACK runs without
  // blocking the pool.
  auto node = pool_->held.extract(owner_);
  lock.unlock();
  Connection c = std::move(node.mapped()->conn);
  if (!c.autocommit()) {
    spdlog::error("a read left a transaction open; rolling it back");
    if (auto r = c.exec("ROLLBACK"); !r) spdlog::error("couldn't roll it back: {}", r.error());
  }
  lock.lock();
  pool_->idle.push_back(std::move(c));
  lock.unlock();
  pool_->cond.notify_one();
}

}  // namespace quorvella_core::db
