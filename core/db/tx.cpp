#include "core/db/tx.hpp"

#include <atomic>
#include <cstdint>

#include <spdlog/spdlog.h>

namespace quorvella_core::db {

namespace {

// One number per savepoint ever begun in the process, so no two share a name.
std::atomic<std::uint64_t> savepoints{0};

constexpr const char* ended_nested = "the unit of work this belongs to has already ended";
constexpr const char* ended_top = "the database rolled this change back";

}  // namespace

// ---- ConnRef ----

ConnRef ConnRef::held(const Connection& c, std::unique_lock<std::mutex> lock, std::shared_ptr<const void> keep) {
  return ConnRef(&c, std::move(lock), std::move(keep), Form::held);
}
ConnRef ConnRef::plain(const Connection& c) { return ConnRef(&c, {}, nullptr, Form::plain); }
ConnRef ConnRef::in_unit(const Connection& c) { return ConnRef(&c, {}, nullptr, Form::in_unit); }

Result<Tx> ConnRef::tx() & {
  switch (form_) {
    case Form::held:
      if (!c_->autocommit()) {
        spdlog::error("a transaction was left open on the database connection; rolling it back");
        BOOST_OUTCOME_TRY(c_->exec("ROLLBACK"));
      }
      break;
    case Form::plain: break;
    case Form::in_unit:
      if (c_->autocommit()) return Error::invalid_state(ended_nested);
      break;
  }
  return Tx::begin(*c_);
}

Result<Tx> ConnRef::tx() && {
  BOOST_OUTCOME_TRY(Tx t, tx());
  if (form_ == Form::held) t.held_.emplace(std::move(*this));
  return t;
}

// ---- Tx ----

Tx::Tx(const Connection* c, std::string commit, std::string rollback, bool nested, std::string name)
    : c_(c), commit_(std::move(commit)), rollback_(std::move(rollback)), nested_(nested), name_(std::move(name)) {}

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
  return Tx(&c, "RELEASE " + name, "ROLLBACK TO " + name + "; RELEASE " + name, true, name);
}

Result<void> Tx::commit() {
  if (!rollback_) return Error::invalid_state(nested_ ? ended_nested : ended_top);
  if (c_->autocommit()) {
    rollback_.reset();
    return Error::invalid_state(nested_ ? ended_nested : ended_top);
  }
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
  return sync::worker::Sp{std::move(name), c_, false};
}

// ---- a bare connection as `Conn` ----

ConnRef Connection::conn() const { return ConnRef::plain(*this); }

ReadRef Connection::read() const { return ReadRef::lent(conn()); }

// ---- ReadRef ----

ReadRef ReadRef::take(std::shared_ptr<Readers> pool) {
  ReadRef r;
  {
    std::unique_lock lock(pool->pool);
    pool->cond.wait(lock, [&] { return !pool->idle.empty(); });
    r.own_.emplace(std::move(pool->idle.back()));
    pool->idle.pop_back();
  }
  r.pool_ = std::move(pool);
  return r;
}

ReadRef ReadRef::lent(ConnRef c) {
  ReadRef r;
  auto prior = c->query_value<bool>("PRAGMA query_only");
  r.prior_query_only_ = prior && prior.value();
  if (auto on = c->exec("PRAGMA query_only = ON"); !on) {
    spdlog::error("couldn't make a lent connection read-only: {}", on.error());
  }
  r.lent_.emplace(std::move(c));
  return r;
}

ReadRef::ReadRef(ReadRef&& o) noexcept
    : pool_(std::move(o.pool_)),
      own_(std::exchange(o.own_, std::nullopt)),
      lent_(std::exchange(o.lent_, std::nullopt)),
      prior_query_only_(o.prior_query_only_) {}

ReadRef::~ReadRef() {
  if (lent_) {
    if (auto r = (*lent_)->exec(prior_query_only_ ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF"); !r) {
      spdlog::error("couldn't make a lent connection writable again: {}", r.error());
    }
    return;
  }
  if (!own_ || !pool_) return;
  if (!own_->autocommit()) {
    spdlog::error("a read left a transaction open; rolling it back");
    if (auto r = own_->exec("ROLLBACK"); !r) spdlog::error("couldn't roll it back: {}", r.error());
  }
  {
    std::lock_guard lock(pool_->pool);
    pool_->idle.push_back(std::move(*own_));
  }
  pool_->cond.notify_one();
}

}  // namespace quorvella_core::db
