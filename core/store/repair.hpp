#pragma once
// Mending a hash-named file of a film folder (its stem is its content hash) from bytes made
// again, never with bytes that aren't its own.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::store {

using MakeBytes = std::function<Result<std::vector<std::byte>>()>;

// A file that reads and hashes to its stem is only touched; otherwise `make` gives the bytes
// (its error is returned), which are written atomically when they hash to the stem and left
// unwritten, with a warning, when they don't.
Result<void> repair_hashed(const std::filesystem::path& path, const MakeBytes& make);

}  // namespace quorvella_core::store
