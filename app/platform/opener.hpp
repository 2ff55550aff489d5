#pragma once
// The system's "open": hands a file or an address to the program the desktop opens it with.
// Nobody waits for that program; a launch that can't start answers the system's reason.

#include <memory>
#include <string>

#include "base/errors.hpp"

namespace quorvella_app::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // `target` is a path (made a file URI) or an address with its scheme.
  virtual quorvella_base::Outcome<void, std::string> open(const std::string& target) = 0;
};

// GIO's default handler of the target's type; the child is reaped without being waited for.
std::shared_ptr<Opener> system_opener();

}  // namespace quorvella_app::platform
