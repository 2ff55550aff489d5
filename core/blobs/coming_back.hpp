#pragma once
// Whether a film file is here to be read now, asking the cloud media engine for it when not.

#include <filesystem>

namespace quorvella_core::blobs {

// True when the file exists. Otherwise the first live engine that knows the path starts (or
// joins) its download, and the answer is true only when that download has finished already:
// nobody waits here for one still running.
bool coming_back(const std::filesystem::path& path);

}  // namespace quorvella_core::blobs
