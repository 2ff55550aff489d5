#pragma once
// Picture fixtures made in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvella_test {

// A PNG that holds only its header (no pixel data behind it): decoders read its size and fail on the
// pixels, so a refusal from the header alone shows.
std::string header_only_png(std::uint32_t width, std::uint32_t height, int bit_depth = 8, int colour_type = 6);

inline std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace quorvella_test
