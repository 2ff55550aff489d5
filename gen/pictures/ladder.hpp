#pragma once
// Every size the store keeps of a picture, made from its bytes in one pass.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gen/pictures/pictures.hpp"

namespace quorvella_gen::pictures {

// One size of a ladder: its rung, the size made, and the picture as `encode` makes it.
struct Rung {
  std::uint32_t longest = 0;
  Size size;
  Encoded encoded;
};

struct Ladder {
  Size size;                        // the upright picture's
  std::vector<Rung> rungs;          // the sizes of `ladder`, largest first
  std::vector<std::uint8_t> thumbhash;  // of the smallest
};

// Every size of the picture's ladder and its ThumbHash, from bytes as `decode_srgb` reads them
// (orientation and profile applied, the same refusals), as fitting each size from the largest
// makes them. The picture is decoded once, straight into the largest size, and is never copied
// out whole. `threads` caps the picture library's threads for this picture (0: its own count),
// for callers that make several pictures at once and so keep every processor busy themselves.
Result<Ladder> encode_ladder(std::span<const std::byte> bytes, unsigned threads = 0);

}  // namespace quorvella_gen::pictures
