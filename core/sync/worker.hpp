#pragma once
// What the sync worker needs from a unit of work: named savepoints inside it, one per row it
// writes, so a row that fails leaves the rest of the unit standing.

#include <string>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync::worker {

// An open savepoint of the worker's. `release` keeps its writes; a guard dropped unreleased
// rolls back to it and ends it, so the unit goes on without them.
class Sp {
 public:
  Sp(std::string name, const db::Connection* conn) : name_(std::move(name)), conn_(conn) {}
  Sp(Sp&& o) noexcept;
  Sp& operator=(Sp&&) = delete;
  Sp(const Sp&) = delete;
  ~Sp();

  // Done first: a failed RELEASE leaves the savepoint open, and the unit ends it.
  Result<void> release() &&;

  const std::string& name() const { return name_; }
  const db::Connection* conn() const { return conn_; }
  bool done() const { return done_; }

 private:
  std::string name_;
  const db::Connection* conn_;
  bool done_ = false;
};

class Savepoint {
 public:
  virtual ~Savepoint() = default;
  // Runs "SAVEPOINT " + name on the unit's connection.
  virtual Result<Sp> savepoint_named(std::string name) const = 0;

 protected:
  Savepoint() = default;
  Savepoint(const Savepoint&) = default;
  Savepoint& operator=(const Savepoint&) = default;
};

}  // namespace quorvella_core::sync::worker
