// Kept apart from the libvips code: the video side sizes its frames with it and should not load
// the picture library to do so.
#include <algorithm>

#include "gen/pictures/pictures.hpp"

namespace quorvella_gen::pictures {

Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (std::max(width, height) <= longest) return {width, height};
  std::uint64_t size = std::max<std::uint32_t>(longest, 1);
  std::uint64_t w = size, h = size;
  if (width < height)
    w = (size * width + height / 2) / height;
  else
    h = (size * height + width / 2) / width;
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(w, 1)), static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

}  // namespace quorvella_gen::pictures
