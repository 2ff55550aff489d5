#pragma once
// The shared core context as the shell's handlers look it up. The composition root fills it and
// registers it last; while it is absent the handlers that need the engines do nothing.

#include <memory>

#include "core/hub/hub.hpp"

namespace quorvella_core::api {
struct Core;
}
namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_app {

struct Core {
  std::shared_ptr<quorvella_core::hub::Hub> hub{};
  std::shared_ptr<const quorvella_core::api::Core> engines{};  // none in the handlers' own tests
  std::shared_ptr<quorvella_core::runtime::Runtime> runtime{};
};

}  // namespace quorvella_app
