/*
 * Checks a file against the hash in its own name and rewrites it only from bytes with that hash.
 */
#include "core/store/repair.hpp"

#include <spdlog/spdlog.h>

#include "core/store/files.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::store {

Result<void> repair_hashed(const std::filesystem::path& path, const MakeBytes& make) {
  const std::string stem = path.stem().string();
  if (same_bytes(path, stem)) {
    touch(path);
    return success();
  }
  // Runs only after the check failed, so an intact file never costs the making of its bytes.
  BOOST_OUTCOME_TRY(auto bytes, make());
  if (hash(bytes) != stem) {
    spdlog::warn("{}: is damaged, and these bytes aren't its own; left as it is", path.string());
    return success();
  }
  spdlog::warn("{} was damaged; writing it again", path.string());
  return write_atomic(path, bytes);
}

}  // namespace quorvella_core::store
