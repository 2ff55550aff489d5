#pragma once
// Pull positions per (account, history): a film's history is its id, the account's own history
// of per-person rows the empty text. The cursor is the last change taken, the head the newest
// known; neither moves back. The snapshot flag says the history must be taken whole first.

#include <cstdint>
#include <string_view>

#include "core/db/db.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::sync::worker {

struct Position {
  std::int64_t cursor = 0;
  std::int64_t head = 0;
  bool snapshot = false;
  bool operator==(const Position&) const = default;
};

// (0, 0, clear) for a history without a row.
Result<Position> cursor(const db::Db& db, std::string_view account, std::string_view history);
Result<std::int64_t> cursor_in(const db::Connection& c, std::string_view account, std::string_view history);
Result<void> set_cursor(const db::Connection& c, std::string_view account, std::string_view history,
                        std::int64_t seq);
// On the writing connection, outside any unit of work.
Result<void> set_snapshot(const db::Db& db, std::string_view account, std::string_view project_id);
// On a connection the caller holds; the empty film id is the account's own history.
Result<void> mark_snapshot(const db::Connection& c, std::string_view account, std::string_view project_id);

}  // namespace quorvella_core::sync::worker
