#pragma once
// The bring-in state of one film as its home-screen card shows it.

#include <cstdint>

#include "base/json_fwd.hpp"

namespace quorvella_core::bring {

struct Card {
  enum class State { coming, waits, missing, unsaved, no_room, here };
  State state = State::here;
  // coming: files sent so far and in all.
  std::int64_t done = 0;
  std::int64_t total = 0;
  // waits: videos; missing: pictures; unsaved: changes.
  std::int64_t count = 0;
};

// An object tagged by "state": {"state":"coming","done":..,"total":..}, {"state":"waits",
// "videos":..}, {"state":"missing","pictures":..}, {"state":"unsaved","changes":..},
// {"state":"no_room"}, {"state":"here"}.
boost::json::value to_json(const Card& c);

}  // namespace quorvella_core::bring
