#pragma once
// Bringing a missing film file back to this computer, for callers that hold no database.

#include <chrono>
#include <filesystem>

namespace quorvella_core::blobs {

// True when `path` is a file on return: at once when it is one already; otherwise the first live
// engine that knows the path brings it, waiting at most `wait`. Blocks the thread.
bool bring_back(const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace quorvella_core::blobs
