#pragma once
// Choosing what of the outbox goes out next. A batch is either the account's per-person rows
// (no film) or one film's rows; a sent batch that got no answer goes out again whole, under its
// own id, before anything new. Every call is one unit of work on the writing connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::sync::worker {

// One outbox row as sent.
struct Entry {
  std::int64_t seq = 0;
  std::string origin;
  std::string tbl;
  std::string row_id;
  std::string op;
  std::optional<std::string> changed;
  std::optional<std::string> project_id;
  std::optional<std::string> sent_at;
  std::optional<std::int64_t> base_version;
  bool operator==(const Entry&) const = default;
};

struct Batch {
  std::string id;  // "bat_" + 32 hex digits
  std::vector<Entry> entries;  // in seq order
  std::optional<std::string> project;  // none: the account's per-person rows
};

// The select list `entry` reads by position.
inline constexpr std::string_view entry_columns =
    "seq, origin, tbl, row_id, op, changed, project_id, sent_at, base_version";

// The SQL condition on outbox rows this account sends: its films' rows, and its own per-person
// rows of no film or of its films. The id is written as a literal, its quotes doubled.
std::string syncing(std::string_view account);
Result<Entry> entry(const db::Row& row);

// At most `limit` rows (0 counts as 1, at most 500) within a byte budget; none when nothing waits.
Result<std::optional<Batch>> next_batch(const db::Db& db, std::string_view account, std::size_t limit);
// The batch's rows back to unsent; `fresh` also forgets when they were first sent and asks for
// the history to be taken whole before they go out again.
Result<void> rebatch(const db::Db& db, const Batch& batch, bool fresh);
// Sent rows still unanswered after 29 days (past the server's replay window) back to unsent;
// answers how many.
Result<int> expire_old_batches(const db::Db& db);

}  // namespace quorvella_core::sync::worker
