#pragma once
// A computer's rows against the server's, as two cores at rest must hold them.

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/db/db.hpp"
#include "core/sync/worker/engine.hpp"

namespace quorvella_test {

// The synced columns of every row the server holds of `film` equal the database's, and the
// database holds no row of the film's tables the server doesn't. The server is asked through
// `engine`, run on `ex`. Fails the running test where they differ.
void equals_server(const quorvella_core::db::Db& d, const boost::asio::any_io_executor& ex,
                   quorvella_core::sync::worker::Engine& engine, const std::string& film);

// The same of `user`'s per-person rows: those the server's history of the person leaves.
void account_equals_server(const quorvella_core::db::Db& d, const boost::asio::any_io_executor& ex,
                           quorvella_core::sync::worker::Engine& engine, const std::string& user);

}  // namespace quorvella_test
