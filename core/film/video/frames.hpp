#pragma once
// Frame arithmetic of a stored video, shared by the film tools that show or list videos: how
// many frames it has, the moment each frame is cut at, and the timecode the model reads.

#include <cstdint>
#include <string>

#include "core/models/records.hpp"

namespace quorvella_core::film::video {

// ⌈duration × rate⌉ in exact integers, at least 1; counted as `media::frame_count` counts it.
std::int64_t frame_count(const models::Video& v);

// The middle of frame `n`, clamped into the video, in seconds. A rate part below 1 counts as 1,
// so a row whose denominator the probe didn't know still cuts each frame at its own time.
double frame_time(const models::Video& v, std::int64_t n);

// "s:ff" below a minute ("2:02"), "mm:ss:ff" from there ("01:02:12"), on the whole frame rate
// (at least 1). Minutes aren't wrapped into hours.
std::string tc(const models::Video& v, std::int64_t n);
// The listing's form of the same: "ss:ff" below a minute ("00:23"), "m:ss:ff" from there
// ("1:01:00"), the minutes with as many digits as they take.
std::string listing_tc(const models::Video& v, std::int64_t n);

}  // namespace quorvella_core::film::video
