#pragma once
// A byte range of a file as the web view is answered it: the local store reads one from disk,
// the cloud media engine one from a video it brought.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unset.hpp"

namespace quorvella_core::blobs {

struct Ranged {
  using Body = std::vector<std::byte, quorvella_base::Unset<std::byte>>;
  Body body;
  std::optional<std::string> content_range;  // none for a whole file
  std::uint64_t total = 0;                   // the file's length, not the body's
  std::uint16_t status = 200;
  // Read from a download still arriving, whose bytes are not checked against their hash yet:
  // never to be cached.
  bool unverified = false;
};

}  // namespace quorvella_core::blobs
