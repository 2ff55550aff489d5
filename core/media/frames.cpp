/*
 * Multiplies and divides in 128-bit integers, so no rounding error can add a frame, and caps the
 * result at the 64-bit maximum.
 */
#include "core/media/frames.hpp"

#include <algorithm>
#include <limits>

namespace quorvella_core::media {

std::int64_t frame_count(std::int64_t duration_ms, std::int64_t fps_num, std::int64_t fps_den) {
  __extension__ using Wide = __int128;  // ms × rate overflows 64 bits for absurd rates only
  if (fps_num <= 0) return 1;
  if (fps_den <= 0) fps_den = 1;
  const Wide num = static_cast<Wide>(std::max<std::int64_t>(duration_ms, 0)) * fps_num;
  const Wide den = static_cast<Wide>(fps_den) * 1000;
  // 1001 ms at 24/1 gives 24024 / 1000: 24 and a remainder, so 25 frames.
  const Wide count = num / den + (num % den != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(static_cast<std::int64_t>(count), 1);
}

}  // namespace quorvella_core::media
