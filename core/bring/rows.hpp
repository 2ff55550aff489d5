#pragma once
// Staging a film's rows: when a film comes into an account, its local history in the outbox is
// replaced by one full 'insert' entry per row, written parents first, so the sync engine sends
// the film like any other change. Entries copy the row as it is at the moment of writing
// (INSERT … SELECT by rowid), so a row changed between the read and the write goes out newest.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/conn.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring::rows {

// (table name, row id as the row id expression gives it).
using Key = std::pair<std::string, std::string>;
using Keys = std::set<Key>;

// One row of a film read for staging.
struct Row {
  std::string id;
  // (parent table, parent row id) per reference of the table that is not NULL.
  std::vector<std::pair<std::string, std::string>> parents;
  const quorvella_schema::Synced* table = nullptr;
  std::int64_t rowid = 0;
};

// The film's rows, table by table in registry order (user_settings left out): of per-person
// tables only `person`'s; with `keys`, only the rows named there.
Result<std::vector<Row>> rows_only(const db::Connection& c, std::string_view project_id, std::string_view person,
                                   const Keys* keys = nullptr);
// Positions into `rows` in the order to write them: each row after the rows it refers to that
// are among them, otherwise as read.
std::vector<std::size_t> ordered(std::span<const Row> rows);
// The statement that stages one row of `t`: ?1 its rowid, ?2 the film, ?3 its id.
Result<std::string> insert_sql(const db::Connection& c, const quorvella_schema::Synced& t);

// Drops the film's unsent entries (2000 a statement) and stages every row (400 a unit of work,
// tagged "system" with `mutation_id`), giving the writer back between them; answers the rows
// read.
Result<std::int64_t> stage(const db::Conn& c, std::string_view project_id, std::string_view person,
                           std::string_view mutation_id);
// In the caller's unit of work: replaces the entries captured since the staging `mutation_id`
// by full rows, and a delete for a staged row that is gone; answers the rows staged again.
Result<std::int64_t> requeue_changed(const db::Connection& c, std::string_view project_id, std::string_view person,
                                     std::string_view mutation_id);
// In the caller's unit of work: stages again the rows of `keys` that still exist, per-person
// rows only when they are `person`'s (the empty text: none); answers the keys staged.
Result<Keys> resend(const db::Connection& c, std::string_view project_id, std::string_view person, const Keys& keys);
// The (table, id) of the film's rows in tables that are not per person.
Result<Keys> keys(const db::Connection& c, std::string_view project_id);

}  // namespace quorvella_core::bring::rows
