#pragma once
// Refused changes in words: one change_refused event per film, saying what couldn't be saved
// and that the screen shows the server's version again. Reads only; never fails (a failed read
// falls back to a plainer word).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hub/events.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sync::refused {

// One refused change, as its outbox entry had it.
struct Refused {
  std::string tbl;
  std::string row_id;
  std::string op;
  std::optional<std::string> project_id;
  std::optional<std::string> changed;  // JSON object of the changed columns
};

// Grouped by film, the group of no film first, films in byte order.
std::vector<hub::events::ChangeRefused> events(const db::Connection& c, const std::vector<Refused>& refused);
// "Couldn't save moving the card. It's back where it was."
std::string words(const db::Connection& c, const std::vector<Refused>& group);
// "Couldn't save the card. It's kept on this computer.": changes the server won't take, kept here.
std::string kept_words(const db::Connection& c, const std::vector<Refused>& group);
// What the group is, as the sentences name it ("the card", "S04B", "3 notes"), and how many rows.
std::pair<std::string, std::size_t> phrase(const db::Connection& c, const std::vector<Refused>& group);
// (singular, plural) of what the row is: ("card", "cards"), ("change", "changes"), ...
std::pair<std::string, std::string> noun(const db::Connection& c, std::string_view table, std::string_view row_id);

}  // namespace quorvella_core::sync::refused
