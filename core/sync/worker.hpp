#pragma once
// What the sync worker needs from a unit of work: named savepoints inside it.

#include <string>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync::worker {

// An open savepoint of the worker's. Releasing or rolling it back is the worker's business;
// until it does, the savepoint ends with the unit of work around it.
struct Sp {
  std::string name;
  const db::Connection* conn = nullptr;
  bool released = false;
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
