#pragma once
// Frames of a video file cut at given moments, as the assistant's pictures. Include only where
// coroutines are written: it brings in Asio.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::film::video {

// The largest side of a frame shown to the model.
inline constexpr std::uint32_t frame_side = 768;

// One Base64 JPEG per time, in order, each fitting 768 × 768: decoded and encoded in one job of
// the blocking pool under the caller's origin. A job that throws is "image task failed: {}".
runtime::asio::awaitable<Result<std::vector<std::string>>> frames_b64(runtime::BlockingPool& pool,
                                                                      std::filesystem::path path,
                                                                      std::vector<double> times);

}  // namespace quorvella_core::film::video
