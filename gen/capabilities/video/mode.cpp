/*
 * Picks the endpoint for a video run. References decide first and never fall back to a mode
 * without them; then come frames, and with neither only `t2v` will do. The result points into
 * `modes`, which must outlive it.
 */
#include "gen/capabilities/video/mode.hpp"

namespace quorvella_gen::capabilities::video {

std::optional<VideoModes::Mode> choose_mode(const VideoModes& modes, bool references, bool frames) {
  if (references) {
    if (modes.r2v) return VideoModes::Mode{"r2v", &*modes.r2v};
    if (modes.i2v && modes.i2v->references) return VideoModes::Mode{"i2v", &*modes.i2v};
    return std::nullopt;
  }
  if (!frames) {
    if (modes.t2v) return VideoModes::Mode{"t2v", &*modes.t2v};
    return std::nullopt;
  }
  if (modes.i2v) return VideoModes::Mode{"i2v", &*modes.i2v};
  if (modes.r2v && (modes.r2v->start || modes.r2v->end)) return VideoModes::Mode{"r2v", &*modes.r2v};
  return std::nullopt;
}

}  // namespace quorvella_gen::capabilities::video
