#pragma once
// What a sync step wrote under "pull", which no command announces: the rows it touched, turned
// into the events a command would have sent, and events the step made itself (refusals).
// A record belongs to one step at a time and is moved, never shared.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/events.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync::worker {

class Touched {
 public:
  // Row ids kept per (film, table): the table stays touched past it.
  static constexpr std::size_t kept = 64;
  // Ids looked up per table when the events are made.
  static constexpr std::size_t looked_up = 16;

  using Tables = std::map<std::string, std::set<std::string>>;

  // Sent after the computed events, as they are.
  std::vector<hub::AppEvent> events;
  // By film (none: rows of no film).
  std::map<std::optional<std::string>, Tables> rows;

  void add(const std::optional<std::string>& project_id, std::string_view table, std::string_view row_id);
  bool empty() const { return events.empty() && rows.empty(); }
  // The events of the record; a failed look-up only changes which events come out.
  std::vector<hub::AppEvent> events_in(const db::Connection& c) const;
  // The films whose Brief may have changed.
  std::vector<std::string> brief_films() const;
};

}  // namespace quorvella_core::sync::worker
