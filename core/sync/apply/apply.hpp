#pragma once
// Writing rows pulled from the server into the synced tables: keys and JSON values as SQL
// values, update, insert and delete by key, each row's server version, and the hold that keeps a
// pulled value off a field this computer is still sending until that change is answered.
//
// Everything runs on the connection of the caller's unit of work, opened under "pull", so
// nothing written here is captured again. Table and column names come from the registry only;
// values are always bound.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/db/sqlite.hpp"
#include "core/error/error.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::sync::apply {

using quorvella_schema::Synced;
using Key = std::vector<boost::json::value>;
// NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, db::Bytes>;
// Whether a column keeps its local value (it has an unsent local edit).
using Keep = std::function<bool(std::string_view column)>;

// The values of a row key text in key order: the text itself for one key column, else a JSON
// array of exactly as many values; none for anything else.
std::optional<Key> key_values(const Synced& t, std::string_view row_id);
Value sql(const Synced& t, std::string_view column, const boost::json::value& v);
// Pairs of hexadecimal digits, either case; none for an odd length or a pair that isn't one.
std::optional<db::Bytes> hex(std::string_view text);
// '"a" = ?n AND "b" = ?n+1'.
std::string where_key(std::span<const std::string_view> key, int first);
// The row's registry columns that are not local-only and not kept, in column-name order.
std::vector<std::pair<std::string, boost::json::value>> known(const boost::json::object& row, const Synced& t,
                                                              const Keep& keep);

// Updates the columns the row carries; answers whether the row is missing.
Result<bool> update(const db::Connection& c, const Synced& t, const Key& key, const boost::json::object& row,
                    const Keep& keep);
// Updates the row, or inserts it when missing; kept columns are neither set nor inserted.
Result<void> upsert(const db::Connection& c, const Synced& t, const Key& key, const boost::json::object& row,
                    const Keep& keep);
// Removes the row (a pulled delete is a delete, not a mark).
Result<void> delete_row(const db::Connection& c, const Synced& t, const Key& key);

Result<std::optional<std::int64_t>> version(const db::Connection& c, std::string_view table, std::string_view row_id);
// Never lowers a version.
Result<void> set_version(const db::Connection& c, std::string_view table, std::string_view row_id,
                         std::int64_t version);

// "('generator_state', ...)": the per-person tables, for IN and NOT IN.
const std::string& user_tables();

// What of one row still waits in the outbox: the whole row (an insert or a delete), or the
// columns of its updates.
struct Pend {
  bool whole = false;
  std::set<std::string> columns;
  bool operator==(const Pend&) const = default;
};
using RowKey = std::pair<std::string, std::string>;  // (table, row key text)
using Pending = std::map<RowKey, Pend>;

// A film's pending rows but the per-person ones; without a film, every per-person row.
Result<Pending> pending(const db::Connection& c, const std::optional<std::string>& project_id);
Result<std::optional<Pend>> pending_row(const db::Connection& c, std::string_view table, std::string_view row_id);
void add_pending(Pending& map, const RowKey& key, std::string_view op, const std::optional<std::string>& changed);

// Holds a pulled value (none: a held delete, column "*"); per column the highest seq stays.
Result<void> hold(const db::Connection& c, std::string_view table, std::string_view row_id, std::string_view column,
                  const std::optional<boost::json::value>& value, std::int64_t seq);
// After this computer's change of the row was answered at `bound` (0: set aside): applies the
// held values pulled after it and drops the rest, but keeps those of fields still pending.
// Answers whether the row changed.
Result<bool> release(const db::Connection& c, const Synced& t, std::string_view row_id, std::int64_t bound);

// Outbox rows that left: table, row id, and the place in the history their change was answered
// at (0: set aside).
using Gone = std::set<std::tuple<std::string, std::string, std::int64_t>>;
// Runs `sql`, a DELETE of outbox rows RETURNING tbl, row_id and that place.
template <typename... A>
Result<Gone> drop_outbox(const db::Connection& c, std::string_view sql, const A&... args) {
  Gone gone;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto tbl, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto row_id, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto bound, r.get<std::int64_t>(2));
        gone.emplace(std::move(tbl), std::move(row_id), bound);
        return success();
      },
      args...));
  return gone;
}
// A batch's outbox rows, their change answered at `bound`.
Result<Gone> drop_batch(const db::Connection& c, std::string_view batch_id, std::int64_t bound);
// `release` for each row that left; answers those that changed.
Result<std::vector<RowKey>> release_gone(const db::Connection& c, const Gone& gone);

// False when a string of the row is a file-path part its column's rule refuses.
bool paths_ok(const Synced& t, const boost::json::object& row);

// The select list of a table's rows in capture form: '"c"', BLOB columns as 'hex("c")'.
std::string read_row(const Synced& t);
// 'x."c"' for each column.
std::string dump(std::span<const std::string_view> columns);

}  // namespace quorvella_core::sync::apply
