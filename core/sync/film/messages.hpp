#pragma once
// What the film room sends: the room's address and the "here" and "cur" messages, JSON objects
// written compactly with their keys in byte order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quorvella_core::sync::film {

// What the page wants published.
struct Want {
  std::optional<std::string> project_id;
  std::optional<boost::json::value> tab;  // an object, passed through
  std::optional<std::string> place;       // 1 to 128 bytes
  bool operator==(const Want&) const = default;
};

// This user's pointer in the film: a place never empty, finite coordinates, at most 64 ids.
struct Cursor {
  std::string place;
  double x = 0;
  double y = 0;
  std::vector<std::string> sel;
  bool operator==(const Cursor&) const = default;
};

// "{ws base}/film?p={id}"; none for an id that isn't 1 to 128 ASCII letters, digits, "-" or "_",
// or a base without a socket address.
std::optional<std::string> film_url(std::string_view base, std::string_view project_id);

// {"c": place or null, "t": "here", "tab": tab or null}
std::string here_msg(const Want& want);
// {"c", "s", "t": "cur", "x", "y"} with the coordinates to one decimal, or {"t": "off"}.
std::string cur_msg(const std::optional<Cursor>& cursor);
// Half away from zero of ten times `v`, over ten; `v` itself when ten times it isn't finite.
double one_decimal(double v);

}  // namespace quorvella_core::sync::film
