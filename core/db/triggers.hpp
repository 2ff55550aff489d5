#pragma once
// Switching a connection's triggers off for one unit of work that must not be captured and
// writes many rows: the capture's triggers would otherwise be asked, row by row, only to write
// nothing.

#include <utility>

#include "core/error/error.hpp"

namespace quorvella_core::db {

class Connection;

// Triggers off on `c` from here until the guard goes; then on again. Statements prepared
// before are prepared anew by SQLite when the setting changes.
class TriggersOff {
 public:
  static Result<TriggersOff> on(const Connection& c);
  TriggersOff(TriggersOff&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;
  TriggersOff& operator=(TriggersOff&&) = delete;
  ~TriggersOff();

 private:
  explicit TriggersOff(const Connection* c) : c_(c) {}
  const Connection* c_;
};

}  // namespace quorvella_core::db
