#pragma once
// The built-in model catalogue: 9 picture models and 10 video models, read once from the text
// carried in the program. Every call hands back the caller's own copy.

#include <string>
#include <string_view>
#include <vector>

#include "gen/capabilities/model_row.hpp"
#include "gen/error/error.hpp"

namespace quorvella_gen::capabilities {

// Every row in catalogue order, with the video values worked out from the modes.
std::vector<ModelRow> models();

// The row with exactly this id, or the rejection "unknown model " and the id.
Result<ModelRow> model(std::string_view id);

std::vector<ModelRow> image_models();
std::vector<ModelRow> video_models();

// Aspects of the picture rows in first-seen order, then "auto".
std::vector<std::string> all_aspects();

// Resolutions of the picture rows, smallest first by their number ("0.5K" before "1K").
std::vector<std::string> all_resolutions();

// Reads a catalogue text strictly and works out the video values, as `models` does with the
// built-in text.
quorvella_base::Outcome<std::vector<ModelRow>, quorvella_base::JsonError> read_catalogue(std::string_view text);

}  // namespace quorvella_gen::capabilities
