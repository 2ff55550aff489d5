#pragma once
// Where a window of a wanted size goes on a monitor: never larger than the monitor's work area,
// a remembered position kept only while the whole window stays inside it, centred otherwise.

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvella_app::platform {

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Area&) const = default;
};

inline Area fit_window(int width, int height, std::optional<std::pair<int, int>> position, const Area& work) {
  Area out;
  out.width = std::max(1, std::min(width, work.width));
  out.height = std::max(1, std::min(height, work.height));
  const bool inside = position && position->first >= work.x && position->second >= work.y &&
                      position->first + out.width <= work.x + work.width &&
                      position->second + out.height <= work.y + work.height;
  if (inside) {
    out.x = position->first;
    out.y = position->second;
  } else {
    out.x = work.x + (work.width - out.width) / 2;
    out.y = work.y + (work.height - out.height) / 2;
  }
  return out;
}

}  // namespace quorvella_app::platform
