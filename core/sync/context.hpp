#pragma once
// The sync context of the writing connection: which transaction a captured write belongs to
// (its mutation id) and under which origin, kept for the SQL functions the capture triggers
// call and closed by the commit and rollback hooks, which also wake the sync engine.

#include <memory>
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/locks/locked.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/signal.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync {

// The current transaction's sync state: both set together (by its first captured write or
// `begin`) and cleared together (by its commit or rollback).
struct Ctx {
  std::optional<std::string> mutation_id;
  std::optional<std::string> origin;
};

// What `register_` made for a connection; every copy of the `Db` handle carries it.
struct Context {
  std::shared_ptr<locks::Locked<Ctx>> ctx;
  // QUORVELLA_SYNC_STRICT was exactly "1": a synced write with no origin is refused.
  bool strict = false;
  // Fired by every commit of a transaction that holds a mutation id, unless its origin is "pull".
  Signal changed;
};

// Registers sync_mutation_id(), sync_origin() and sync_begin(origin, id) and the commit and
// rollback hooks on the writer ("register" is a C++ keyword).
Result<Context> register_(const db::Connection& writer);

// Fixes the origin (and, when given, the mutation id) of the unit of work open on `c`, unless a
// captured write or an earlier call already fixed them; answers the transaction's mutation id.
Result<std::string> begin(const db::Connection& c, Origin origin, std::optional<std::string_view> mutation_id = {});

namespace detail {
// Whether this process has already logged a synced write with no origin.
bool& unknown_logged();
}  // namespace detail

}  // namespace quorvella_core::sync
