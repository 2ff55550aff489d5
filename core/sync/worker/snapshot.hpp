#pragma once
// A film taken whole from the server, written in short steps so no step holds the writer long:
// time-boxed slices of rows (a row that fails, as a rule for want of its parent, is tried again
// later), a last try of the leftovers together, the film's local rows the server no longer has
// pruned table by table, and the pull position moved to the snapshot's head. The per-person rows
// of an account snapshot are written in one step. Everything under "pull".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/touched.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::sync::worker {

// How long a slice takes rows before it lets the writer go.
inline constexpr std::chrono::milliseconds slice_budget{15};

// When a slice that took the writer at `held`, and has just read what its rows need (the changes
// waiting here), stops taking rows: after the budget, or after as long again as that reading took
// when it was longer. The reading grows with the changes waiting here; counted in the budget, it
// left one row a slice, and a film taken whole paid for it once per row.
std::chrono::steady_clock::time_point slice_deadline(std::chrono::steady_clock::time_point held);

struct SnapshotRow {
  const quorvella_schema::Synced* table = nullptr;
  apply::Key key_values;
  std::string key;
  boost::json::object row;
  std::int64_t version = 0;
};

// The answer read once, shared read-only by the steps.
struct SnapshotRows {
  std::vector<SnapshotRow> rows;
  std::map<std::string, std::set<std::string>> keys;  // every key listed, written or not

  static SnapshotRows of(const boost::json::value& answer);
};

// A signed 64-bit integer, 0 for anything else (missing, fractional, too large).
std::int64_t seq_of(const boost::json::value* v);

// The key text of a row: a single text key as it is, else the compact JSON array of the values.
std::string key_text(const apply::Key& key);
// The compact JSON array of the values, whatever their number: how the account's rows are named.
std::string key_array(const apply::Key& key);

struct Sliced {
  std::size_t next = 0;
  std::vector<std::size_t> failed;
  Touched touched;
};
Result<Sliced> snapshot_slice(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                              const std::vector<std::size_t>& order, std::size_t start);
Result<void> snapshot_together(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                               const std::vector<std::size_t>& positions);
Result<Touched> snapshot_prune(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                               const quorvella_schema::Synced& table);
Result<void> snapshot_finish(const db::Db& db, std::string_view account, std::string_view film, std::int64_t head);

// The local row and folder of a film first seen here, flagged to be taken whole.
Result<void> make_local_project(const db::Db& db, std::string_view film, const boost::json::value& answer,
                                const std::filesystem::path& films, std::string_view account);

// The account's per-person rows whole, over the local ones; rows with a local change waiting
// stay as they are. Moves the account's own position up to the answer's head.
Result<Touched> user_snapshot(const db::Db& db, std::string_view account, const boost::json::value& answer);

}  // namespace quorvella_core::sync::worker
