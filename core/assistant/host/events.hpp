#pragma once
// The items of the agent host's event channel, each with the generation of its process.

#include <cstdint>
#include <variant>

#include <boost/json/object.hpp>

namespace quorvella_core::assistant::host {

struct HostEvent {
  struct Event {
    boost::json::object value;  // the whole event line
  };
  struct Malformed {};
  // The exit path has cleared that process away.
  struct Exited {};

  std::variant<Event, Malformed, Exited> what;
  std::uint64_t generation = 0;
};

}  // namespace quorvella_core::assistant::host
