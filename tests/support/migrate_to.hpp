#pragma once
// Databases in the shape of an old schema version, built with the real migration steps, so
// tests can seed rows as an older program wrote them; and the current one, opened as the program
// opens it.

#include <cstdint>
#include <filesystem>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_test {

// `open::open_account` of `file`; throws with the error's text when it fails.
quorvella_core::db::Db open_db(const std::filesystem::path& file);

// Creates (or continues) the database file at `file` up to version `n` and answers its open
// connection, with foreign keys on as the program has them. Throws when a step fails.
quorvella_core::db::Connection migrate_to(const std::filesystem::path& file, std::int64_t n);
// Applies the steps after the connection's version, up to `n`.
void migrate_to(const quorvella_core::db::Connection& c, std::int64_t n);

// Runs `sql` on `c`; throws with the database's message when it fails.
void exec(const quorvella_core::db::Connection& c, const std::string& sql);

// The rows of a query as one text: columns joined by "|", rows by ",", NULL as "-".
std::string rows(const quorvella_core::db::Connection& c, const std::string& sql);

}  // namespace quorvella_test
