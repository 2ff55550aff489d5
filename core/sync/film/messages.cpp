/*
 * Builds the texts a film room's socket needs: the address to open and the messages to send. The
 * JSON ones are filled as objects and written by one sorted writer, so equal input gives equal
 * text whatever order the keys were set in.
 */
#include "core/sync/film/messages.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "core/sync/live/socket.hpp"

namespace quorvella_core::sync::film {

namespace {

constexpr std::size_t longest_id = 128;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> film_url(std::string_view base, std::string_view project_id) {
  // The allowed characters need no escaping in a query string, which is why the id can be appended
  // below as it is.
  if (project_id.empty() || project_id.size() > longest_id || !std::all_of(project_id.begin(), project_id.end(), id_char))
    return std::nullopt;
  auto ws = live::ws_url(base);
  if (!ws) return std::nullopt;
  return *ws + "/film?p=" + std::string(project_id);
}

double one_decimal(double v) {
  double tenfold = v * 10;
  // A finite value whose tenfold overflows goes as it is, never as an infinity.
  if (!std::isfinite(tenfold)) return v;
  // 12.34 becomes 123.4, then 123, then 12.3; -0.25 becomes -2.5, then -3, then -0.3.
  return std::round(tenfold) / 10;
}

std::string here_msg(const Want& want) {
  boost::json::object o;
  // A missing place or tab is written as null, not left out: an empty wish gives
  // {"c":null,"t":"here","tab":null}.
  o["c"] = want.place ? boost::json::value(*want.place) : boost::json::value(nullptr);
  o["t"] = "here";
  o["tab"] = want.tab && want.tab->is_object() ? *want.tab : boost::json::value(nullptr);
  return quorvella_base::json::sorted(o);
}

std::string cur_msg(const std::optional<Cursor>& cursor) {
  boost::json::object o;
  if (!cursor) {
    o["t"] = "off";
    return quorvella_base::json::sorted(o);
  }
  o["c"] = cursor->place;
  boost::json::array sel;
  for (const auto& s : cursor->sel) sel.emplace_back(s);
  o["s"] = std::move(sel);
  o["t"] = "cur";
  o["x"] = one_decimal(cursor->x);
  o["y"] = one_decimal(cursor->y);
  return quorvella_base::json::sorted(o);
}

}  // namespace quorvella_core::sync::film
