#pragma once
// `Conn`: what every repository operation takes, so one operation runs on its own (given the
// `Db`), inside a caller's unit of work (given a `Tx`) or on a bare connection.

#include "core/error/error.hpp"

namespace quorvella_core::db {

class Connection;
class ConnRef;
class ReadRef;
class Tx;

class Conn {
 public:
  virtual ~Conn() = default;

  // The writing connection.
  virtual ConnRef conn() const = 0;
  // A connection for reading.
  virtual ReadRef read() const = 0;
  // The one connection this stands for, when it is one (a unit's, or a bare connection); none
  // for the handle. A plain read on it needs no lending, which would switch it read-only and
  // back and so throw away its prepared statements.
  virtual const Connection* own_connection() const { return nullptr; }
  // Runs `f(Tx&)` in a fresh unit of work and commits it; the result is f's value or the first
  // error. `f` returns a `Result<T>`. Defined in "core/db/tx.hpp".
  template <class F>
  auto atomic(F&& f) const;

 protected:
  Conn() = default;
  Conn(const Conn&) = default;
  Conn& operator=(const Conn&) = default;
};

}  // namespace quorvella_core::db
