#pragma once
// The shared core context as the shell's handlers look it up. The composition root fills it and
// registers it last; while it is absent the handlers that need the engines do nothing.

#include <memory>

#include "core/hub/hub.hpp"

namespace quorvella_app {

struct Core {
  std::shared_ptr<quorvella_core::hub::Hub> hub;
};

}  // namespace quorvella_app
