/*
 * Writes a card as a JSON object whose "state" entry names the case and decides which numbers
 * follow. The one count field goes out under a name that depends on the case, so a waits card with
 * count 2 becomes state "waits" with videos 2.
 */
#include "core/bring/card.hpp"

#include "base/json.hpp"

namespace quorvella_core::bring {

namespace json = quorvella_base::json;

json::value to_json(const Card& c) {
  json::object out;
  switch (c.state) {
    case Card::State::coming:
      out.emplace("state", "coming");
      out.emplace("done", c.done);
      out.emplace("total", c.total);
      break;
    case Card::State::waits:
      out.emplace("state", "waits");
      out.emplace("videos", c.count);
      break;
    case Card::State::missing:
      out.emplace("state", "missing");
      out.emplace("pictures", c.count);
      break;
    case Card::State::unsaved:
      out.emplace("state", "unsaved");
      out.emplace("changes", c.count);
      break;
    case Card::State::no_room:
      out.emplace("state", "no_room");
      break;
    case Card::State::here:
      out.emplace("state", "here");
      break;
  }
  return out;
}

}  // namespace quorvella_core::bring
