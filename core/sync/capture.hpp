#pragma once
// The capture of synced changes: triggers generated from the registry of synced tables copy
// every insert, update and delete of a synced row into `sync_outbox`, in the same transaction,
// with the transaction's origin and mutation id; writes under "pull" are not captured.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/sync/context.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::db {
class Conn;
class Connection;
}  // namespace quorvella_core::db

namespace quorvella_core::sync {

// One column of a synced table as the capture sees it.
struct Column {
  std::string name;
  std::string type;  // declared type, upper-cased
  bool local = false;
  quorvella_schema::ColumnKind kind = quorvella_schema::ColumnKind::Plain;
};

// The columns of `table` as the database has them, in table order. A table the database lacks
// fails with "sync: no table {}".
Result<std::vector<Column>> columns(const db::Connection& c, std::string_view table);

// SQL for the id of a row of `t` under the row alias `alias` (NEW, OLD or a table alias): the key
// column, or a JSON array of the key columns.
std::string row_id(const quorvella_schema::Synced& t, std::string_view alias);

// SQL for the film a row of `t` belongs to; "NULL" for rows outside films.
Result<std::string> project_of(const std::vector<Column>& cols, const quorvella_schema::Synced& t, std::string_view alias);

// The insert, update and delete triggers of `t`: (name, CREATE TRIGGER text).
Result<std::vector<std::pair<std::string, std::string>>> trigger_sql(const db::Connection& c,
                                                                     const quorvella_schema::Synced& t);

// Makes every capture trigger whose stored text differs, drops the other "sync_" triggers and
// makes the outbox indexes of the merging tables, in one unit of work.
Result<void> install_triggers(const db::Connection& c);
// Drops every trigger whose name begins "sync_".
Result<void> drop_triggers(const db::Connection& c);
// The names of the installed "sync_" triggers, in name order.
Result<std::vector<std::string>> installed(const db::Connection& c);

// Gives every canvas node and note entry of `mutation_id` the server version last seen for its
// row as its base, unless another mutation also holds an entry of that row; answers how many
// entries changed.
Result<int> cas(const db::Connection& c, std::string_view mutation_id);

// Whether no entry of the film's shared rows is left in the outbox, sent or not.
Result<bool> project_outbox_empty(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::sync
