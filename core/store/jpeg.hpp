#pragma once
// Stored pictures re-encoded as JPEG for the generation service and for the assistant, upright.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::store {

// Side of the square the assistant's pictures fit into.
inline constexpr std::uint32_t assistant_side = 1568;

// JPEG of quality 90, fitted into `longest` × `longest` when larger.
Result<std::vector<std::byte>> reference_jpeg(const std::filesystem::path& picture, std::uint32_t longest);
// Base64 (padded) of a JPEG of quality 90 fitted into 1568 × 1568.
Result<std::string> assistant_jpeg_b64(const std::filesystem::path& picture);
// The same from an RGBA frame of 8 bits per channel; its alpha is dropped.
Result<std::string> assistant_jpeg_b64_rgba(const quorvella_gen::pictures::Rgba& frame);
// Frame by frame; the first failure fails the list.
Result<std::vector<std::string>> assistant_jpeg_b64_rgba(std::span<const quorvella_gen::pictures::Rgba> frames);

}  // namespace quorvella_core::store
