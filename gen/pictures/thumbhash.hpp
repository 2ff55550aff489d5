#pragma once
// ThumbHash: a tiny placeholder of a picture (about 25 bytes) and the picture it stands for.

#include <cstdint>
#include <span>
#include <vector>

#include "gen/pictures/pictures.hpp"

namespace quorvella_gen::pictures::thumbhash {

// The hash of straight-alpha RGBA pixels; width and height are at most 100.
std::vector<std::uint8_t> encode(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// The placeholder a hash stands for, at most 32 pixels a side. Bytes missing from a short hash
// read as 0.
Rgba decode(std::span<const std::uint8_t> hash);

}  // namespace quorvella_gen::pictures::thumbhash
