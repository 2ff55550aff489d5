/*
 * Arming lists a weak reference to a new park; firing empties the list and resumes the parks still
 * alive.
 */
#include "core/runtime/notice.hpp"

#include <algorithm>

namespace quorvella_core::runtime {

Notice::Armed Notice::arm() {
  auto park = std::make_shared<Park>();
  auto armed = armed_.locked();
  // Dropped waits are cleared here, so arming without firing doesn't pile them up.
  std::erase_if(*armed, [](const std::weak_ptr<Park>& w) { return w.expired(); });
  armed->push_back(park);
  return Armed(std::move(park));
}

void Notice::fire() {
  std::vector<std::weak_ptr<Park>> armed;
  armed.swap(*armed_.locked());
  for (auto& w : armed) {
    if (auto p = w.lock()) p->resume();
  }
}

}  // namespace quorvella_core::runtime
