/*
 * Folds the room's JSON messages into `macs_`, keyed by device, and builds the window's events
 * from that map. `here` makes or refreshes an entry, `cur` changes the cursor of one already
 * there, and `bye` erases one. Cursor moves and departures gather in `moved_` until `tell_cursors`
 * drains it, while `tell_people` builds its list afresh. Apart from `empty`, the methods that
 * change the map send nothing, so the caller must follow with the matching `tell_` call.
 */
#include "core/sync/film/room.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/json/object.hpp>

#include "core/db/tx.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::sync::film {

namespace json = boost::json;

namespace {

constexpr std::uint64_t colours = 6;

const json::string* text_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// The remainder is taken before the narrowing: 256 gives 4, where a cast first would give 0.
// Boost.JSON parses a whole number as int64 and falls back to uint64 for larger ones, hence two
// branches. Negative, fractional or missing values give 0.
std::uint8_t colour_of(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return static_cast<std::uint8_t>(v->get_uint64() % colours);
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v->get_int64()) % colours);
  return 0;
}

// Without a non-empty string id there is no tab, which keeps the device out of `people`. The other
// fields fall back instead of failing.
std::optional<hub::HereTab> tab_of(const json::value* v) {
  const json::object* t = v != nullptr ? v->if_object() : nullptr;
  if (t == nullptr) return std::nullopt;
  const json::string* id = text_at(*t, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  hub::HereTab tab;
  tab.id = std::string(*id);
  const json::string* media = text_at(*t, "media");
  tab.media = media != nullptr && *media == "video" ? "video" : "images";
  const auto* canvas = t->if_contains("canvas");
  tab.canvas = canvas != nullptr && canvas->is_bool() && canvas->get_bool();
  const json::string* label = text_at(*t, "label");
  tab.label = label != nullptr ? std::string(*label) : std::string();
  return tab;
}

// A number read as a double; none for anything else or a number that isn't finite ("1e999").
std::optional<double> finite(const json::value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->to_number<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

Room::Room(std::string project_id, std::string you, db::Db db, hub::Hub hub)
    : project_id_(std::move(project_id)), you_(std::move(you)), db_(std::move(db)), hub_(std::move(hub)) {}

bool Room::here(const json::value& value) {
  const json::object* m = value.if_object();
  if (m == nullptr) return false;
  const json::string* u = text_at(*m, "u");
  const json::string* d = text_at(*m, "d");
  if (u == nullptr || d == nullptr) return false;
  if (*u == you_) return false;
  ++arrivals_;
  // A repeated member object finds its entry, so cursor and `since` stay while the other fields
  // are replaced, missing ones included.
  auto [it, fresh] = macs_.try_emplace(std::string(*d));
  Mac& mac = it->second;
  if (fresh) mac.since = arrivals_;
  mac.user_id = std::string(*u);
  const json::string* name = text_at(*m, "name");
  mac.name = name != nullptr ? std::string(*name) : std::string();
  mac.colour = colour_of(m->if_contains("colour"));
  mac.tab = tab_of(m->if_contains("tab"));
  const json::string* c = text_at(*m, "c");
  mac.place = c != nullptr ? std::optional<std::string>(std::string(*c)) : std::nullopt;
  mac.seen = arrivals_;
  return true;
}

void Room::cur(const json::value& value) {
  const json::object* m = value.if_object();
  if (m == nullptr) return;
  const json::string* u = text_at(*m, "u");
  const json::string* d = text_at(*m, "d");
  if (u == nullptr || d == nullptr || *u == you_) return;
  auto it = macs_.find(std::string(*d));
  if (it == macs_.end()) return;
  auto x = finite(m->if_contains("x"));
  auto y = finite(m->if_contains("y"));
  const json::string* c = text_at(*m, "c");
  // With a coordinate or the place missing the old cursor goes, and the device still counts as
  // moved, so the window learns of it.
  if (x && y && c != nullptr) {
    Cursor cursor{std::string(*c), *x, *y, {}};
    if (const auto* s = m->if_contains("s"); s != nullptr && s->is_array())
      for (const auto& id : s->get_array()) {
        if (cursor.sel.size() == most_sel) break;
        if (id.is_string()) cursor.sel.emplace_back(id.get_string());
      }
    it->second.cursor = std::move(cursor);
  } else {
    it->second.cursor.reset();
  }
  moved_.insert(it->first);
}

bool Room::bye(const std::string& device) {
  if (macs_.erase(device) == 0) return false;
  moved_.insert(device);
  return true;
}

void Room::empty() {
  if (macs_.empty()) return;
  // `bye` erases from `macs_` and reads its argument afterwards, so it gets copied keys: a loop
  // over the map would lose its iterator, and a reference to the key would dangle.
  std::vector<std::string> devices;
  for (const auto& [d, mac] : macs_) devices.push_back(d);
  for (const auto& d : devices) bye(d);
  tell_cursors();
  tell_people();
}

void Room::tell_cursors() {
  if (moved_.empty()) return;
  hub::events::Cursors event{project_id_, {}};
  for (const auto& d : std::exchange(moved_, {})) {
    hub::LiveCursor c;
    c.mac = d;
    // A device that has left has no entry and goes out with just its `mac` set.
    if (auto it = macs_.find(d); it != macs_.end()) {
      const Mac& mac = it->second;
      c.user_id = mac.user_id;
      c.name = mac.name;
      c.colour = mac.colour;
      if (mac.cursor) {
        c.place = mac.cursor->place;
        c.x = mac.cursor->x;
        c.y = mac.cursor->y;
        c.sel = mac.cursor->sel;
      }
    }
    event.cursors.push_back(std::move(c));
  }
  hub_.send(std::move(event));
}

std::vector<hub::HerePerson> Room::people() const {
  struct Person {
    std::uint64_t key = 0;
    const Mac* shown = nullptr;
  };
  std::map<std::string, Person> by_user;
  for (const auto& [d, mac] : macs_) {
    if (!mac.tab) continue;
    auto [it, fresh] = by_user.try_emplace(mac.user_id, Person{mac.since, &mac});
    if (fresh) continue;
    // The lowest `since` orders the person; the device heard from last supplies the details.
    // Devices with since 2, seen 7 and since 5, seen 6 give key 2 and show the first. `cur` leaves
    // `seen` alone, so a moving cursor doesn't switch devices.
    it->second.key = std::min(it->second.key, mac.since);
    if (mac.seen > it->second.shown->seen) it->second.shown = &mac;
  }
  std::vector<std::pair<std::uint64_t, hub::HerePerson>> keyed;
  for (const auto& [user, p] : by_user) {
    hub::HerePerson h;
    h.user_id = user;
    h.name = p.shown->name;
    h.colour = p.shown->colour;
    h.tab = p.shown->tab;
    h.place = p.shown->place;
    h.photo_url = sharing::photo_here(*db_.read(), user);
    keyed.emplace_back(p.key, std::move(h));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<hub::HerePerson> out;
  out.reserve(keyed.size());
  for (auto& [key, h] : keyed) out.push_back(std::move(h));
  return out;
}

void Room::tell_people() { hub_.send(hub::events::PeopleHere{project_id_, people()}); }

}  // namespace quorvella_core::sync::film
