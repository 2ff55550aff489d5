#pragma once
// What the window is answered for a film file that is not here yet: part of a video still
// arriving, or a placeholder of the picture's shape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blobs/fetching.hpp"
#include "core/blobs/ranged.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

// A 206 of what the download has written so far (at most 4 MiB), from its temporary file; none
// when the size isn't known yet, the range is out of shape, or nothing of it is written yet.
std::optional<Ranged> partial_range(Fetching& fetching, std::optional<std::string_view> range);
// Exactly `length` bytes at `offset`; a shorter file is an error.
Result<std::vector<std::byte>> read_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
// A PNG of the placeholder colour, 32 pixels on its longer side (32 × 32 when a side is unknown).
std::vector<std::byte> placeholder_png(std::uint32_t w, std::uint32_t h);
// The page's "ink-800", read from its design tokens when the program was built.
std::array<std::uint8_t, 3> placeholder_rgb();
// The picture's size from its rows; (0, 0) when unknown.
std::pair<std::uint32_t, std::uint32_t> picture_dims(const db::Conn& db, std::string_view hash);
// The colour of a token's text ("#2e2e2e"): 0x2E for a channel that can't be read.
std::array<std::uint8_t, 3> colour_of(std::string_view text);

}  // namespace quorvella_core::blobs
