#pragma once
// The one table of page commands, and its lookup: by the name's length first (6 to 25 bytes),
// then by bytes among the names of that length (kept in order, so a binary search).

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "app/commands/command.hpp"

namespace quorvella_app::commands {

// The 195 names in length order, each with its form, shared object and keys.
std::span<const Row> page_rows();

struct Entry {
  const Row* row = nullptr;
  const Handler* handler = nullptr;  // none: the name is known but not handled yet
};

class Table {
 public:
  static constexpr std::size_t shortest = 6;
  static constexpr std::size_t longest = 25;

  // Every handler must name a row (checked: an unknown one ends the program at start).
  Table(std::span<const Row> rows, std::span<const std::span<const Handler>> rooms);

  // The page's table with every room's handlers.
  static const Table& page();

  // The entry of a handled name; none for an unknown or unhandled one.
  const Entry* find(std::string_view name) const;
  // The row of a known name, handled or not.
  const Row* row(std::string_view name) const;

 private:
  const Entry* lookup(std::string_view name) const;
  std::array<std::vector<Entry>, longest + 1> by_length_{};
};

}  // namespace quorvella_app::commands
