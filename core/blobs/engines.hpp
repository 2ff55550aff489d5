#pragma once
// The process-wide list of cloud media engines, for code that holds no engine of its own. It
// holds weak references: an engine that is gone is skipped, and pruned when the next one comes.

#include <memory>
#include <vector>

#include "core/blobs/media.hpp"

namespace quorvella_core::blobs {

// Called once for each engine built.
void add_engine(const std::shared_ptr<Media>& engine);
// The engines that still exist, in the order they were added.
std::vector<std::shared_ptr<Media>> live_engines();

}  // namespace quorvella_core::blobs
