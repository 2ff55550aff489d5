#include "core/film/video/frames.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/frames.hpp"

namespace quorvella_core::film::video {

std::int64_t frame_count(const models::Video& v) { return media::frame_count(v.duration_ms, v.fps_num, v.fps_den); }

double frame_time(const models::Video& v, std::int64_t n) {
  const std::int64_t clamped = std::clamp<std::int64_t>(n, 0, frame_count(v) - 1);
  const double den = static_cast<double>(std::max<std::int64_t>(v.fps_den, 1));
  const double num = static_cast<double>(std::max<std::int64_t>(v.fps_num, 1));
  return (static_cast<double>(clamped) + 0.5) * den / num;
}

namespace {

std::int64_t whole_rate(const models::Video& v) {
  const double rate = static_cast<double>(v.fps_num) / static_cast<double>(std::max<std::int64_t>(v.fps_den, 1));
  return std::max<std::int64_t>(1, std::llround(rate));
}

}  // namespace

std::string tc(const models::Video& v, std::int64_t n) {
  const std::int64_t fps = whole_rate(v);
  const std::int64_t s = n / fps;
  const std::int64_t ff = n % fps;
  if (s < 60) return fmt::format("{}:{:02}", s, ff);
  return fmt::format("{:02}:{:02}:{:02}", s / 60, s % 60, ff);
}

std::string listing_tc(const models::Video& v, std::int64_t n) {
  const std::int64_t fps = whole_rate(v);
  const std::int64_t s = n / fps;
  const std::int64_t ff = n % fps;
  if (s < 60) return fmt::format("{:02}:{:02}", s, ff);
  return fmt::format("{}:{:02}:{:02}", s / 60, s % 60, ff);
}

}  // namespace quorvella_core::film::video
