#pragma once
// The member list of one open film room socket: every other device present in the film, with
// its person, name, colour, tab, place and cursor, fed by the room's messages. What the window
// must see leaves on the hub as `people_here` (the people present, in the order they arrived)
// and `cursors` (the cursors that moved, gathered by the socket task). This user's own devices
// never appear. Owned by the film room task alone.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/sync/film/messages.hpp"

namespace quorvella_core::sync::film {

// One device in the room.
struct Mac {
  std::string user_id;
  std::string name;
  std::optional<hub::HereTab> tab;  // none: in the room, but not shown as present
  std::optional<std::string> place;
  std::optional<Cursor> cursor;
  std::uint64_t seen = 0;   // `arrivals` at its latest member object
  std::uint64_t since = 0;  // `arrivals` when it entered
  std::uint8_t colour = 0;  // 0 to 5
};

class Room {
 public:
  static constexpr std::size_t most_sel = 64;

  Room(std::string project_id, std::string you, db::Db db, hub::Hub hub);

  const std::string& project_id() const { return project_id_; }
  const std::string& you() const { return you_; }
  void set_you(std::string you) { you_ = std::move(you); }
  const std::map<std::string, Mac>& macs() const { return macs_; }

  // One member object of a hello or here; true when accepted.
  bool here(const boost::json::value& m);
  // A cur message: sets or clears a known device's cursor, marking it moved.
  void cur(const boost::json::value& m);
  // True when the device was in the room.
  bool bye(const std::string& device);
  // Everybody leaves, and the window is told when anybody was there.
  void empty();
  // `people_here` with the present people.
  void tell_people();
  // `cursors` for the devices that moved, if any.
  void tell_cursors();
  // The present people, by the arrival of their first device with a tab.
  std::vector<hub::HerePerson> people() const;

 private:
  std::string project_id_;
  std::string you_;
  db::Db db_;
  hub::Hub hub_;
  std::map<std::string, Mac> macs_;
  std::uint64_t arrivals_ = 0;
  std::set<std::string> moved_;
};

}  // namespace quorvella_core::sync::film
