#pragma once
// The prompt of a video run.

#include <string>

#include "gen/capabilities/model_row.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_gen::capabilities::video {

// The composer's prompt with labels named by the row's named token (or its reference token)
// and "@img" positions by its reference token; a row without video capabilities gets the
// prompt as typed, trailing white space removed.
std::string video_prompt(const ModelRow& row, const models::GenSettings& settings);

}  // namespace quorvella_gen::capabilities::video
