#pragma once
// Which mode of a video row makes a clip. Validation, pricing, the request body and the
// Magnific plan of a route all choose the same way.

#include <optional>

#include "gen/capabilities/model_row.hpp"

namespace quorvella_gen::capabilities::video {

// With references: r2v, else an i2v that takes references. With neither references nor
// frames: t2v. With a Start or an End only: i2v, else an r2v that takes a Start or an End.
// None when the row has no fitting mode.
std::optional<VideoModes::Mode> choose_mode(const VideoModes& modes, bool references, bool frames);

}  // namespace quorvella_gen::capabilities::video
