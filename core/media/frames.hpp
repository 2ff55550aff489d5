#pragma once
// How many frames a video holds, counted one way for the files and for the stored rows.

#include <cstdint>

namespace quorvella_core::media {

// ⌈duration × rate⌉ in exact integers, at least 1: 2200 ms at 25 frames a second is 55 frames,
// never 56. No frames a second count as one frame; a denominator that is not positive as 1.
std::int64_t frame_count(std::int64_t duration_ms, std::int64_t fps_num, std::int64_t fps_den);

}  // namespace quorvella_core::media
