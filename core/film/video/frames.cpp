/*
 * Converts frame numbers of a stored video into seconds for cutting and into timecodes for
 * reading. Cutting uses the exact rate fraction, while both timecode forms share one split based
 * on the rounded rate, so a timecode can drift from real time at fractional rates.
 */
#include "core/film/video/frames.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/media/frames.hpp"

namespace quorvella_core::film::video {

std::int64_t frame_count(const models::Video& v) { return media::frame_count(v.duration_ms, v.fps_num, v.fps_den); }

double frame_time(const models::Video& v, std::int64_t n) {
  // The count is at least 1, so the upper bound can't fall below 0.
  const std::int64_t clamped = std::clamp<std::int64_t>(n, 0, frame_count(v) - 1);
  const double den = static_cast<double>(std::max<std::int64_t>(v.fps_den, 1));
  const double num = static_cast<double>(std::max<std::int64_t>(v.fps_num, 1));
  // Aiming at the middle keeps rounding from landing on a neighbouring frame: at 24/1, frame 0 is
  // cut at 0.5 / 24, about 0.021 s.
  return (static_cast<double>(clamped) + 0.5) * den / num;
}

namespace {

// Frame `n` as whole seconds and the frame within its second, on the whole frame rate (at
// least 1).
std::pair<std::int64_t, std::int64_t> clock_of(const models::Video& v, std::int64_t n) {
  const double rate = static_cast<double>(v.fps_num) / static_cast<double>(std::max<std::int64_t>(v.fps_den, 1));
  // 30000/1001 is about 29.97 and rounds to 30, so frame 62 is second 2, frame 2. The floor of 1
  // keeps the division below valid when the rate is 0.
  const std::int64_t fps = std::max<std::int64_t>(1, std::llround(rate));
  return {n / fps, n % fps};
}

}  // namespace

std::string tc(const models::Video& v, std::int64_t n) {
  const auto [s, ff] = clock_of(v, n);
  return s < 60 ? fmt::format("{}:{:02}", s, ff) : fmt::format("{:02}:{:02}:{:02}", s / 60, s % 60, ff);
}

std::string listing_tc(const models::Video& v, std::int64_t n) {
  const auto [s, ff] = clock_of(v, n);
  return s < 60 ? fmt::format("{:02}:{:02}", s, ff) : fmt::format("{}:{:02}:{:02}", s / 60, s % 60, ff);
}

}  // namespace quorvella_core::film::video
