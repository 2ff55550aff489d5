#pragma once
// What the stand-in generation service makes in place of a picture service's work: the prompt's
// text on a gradient, as a PNG picture or as an H.264 clip in MP4, with a tone in AAC when it is
// asked for sound. Both take a few hundred
// milliseconds at the usual sizes, so the worker that calls them must not be a request thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace quorvella_server {

struct Size {
  int w = 0;
  int h = 0;
};

// The picture size of composer settings: `aspect` "W:H" (else square for pictures, 16:9 for
// video), `resolution` "1K"/"2K"/"4K" (the long side in units of 1024) or "720p" and the like
// (the short side); none: 1024 on the long side for pictures, 720p for video. Both sides even.
Size size_of(std::string_view aspect, const std::optional<std::string>& resolution, bool video);

struct Clip {
  std::string bytes;  // MP4
  std::int64_t duration_ms = 0;
  int fps = 0;
  bool sound = false;  // it has a sound track
};

// A PNG of `size`; `seed` varies the gradient between pictures of one prompt.
quorvella_base::Outcome<std::string, quorvella_base::ImageError> picture(std::string_view prompt, Size size, std::uint32_t seed);
// A clip of `seconds` (at least 1) at 24 frames a second, the text sliding across the gradient;
// with `sound`, a steady 440 Hz tone as long as the pictures.
quorvella_base::Outcome<Clip, quorvella_base::ImageError> clip(std::string_view prompt, Size size,
                                                               std::uint32_t seconds, std::uint32_t seed,
                                                               bool sound = false);

}  // namespace quorvella_server
