#pragma once
// Picture sizes of the rows that carry a size rule, and what a run is expected to cost.

#include <cstdint>
#include <optional>
#include <string_view>

#include "gen/capabilities/model_row.hpp"
#include "gen/error/error.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_gen::capabilities {

// Width and height in pixels, whole multiples of 16.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Size&) const = default;
};

// The size for an already defaulted resolution and an aspect "w:h". A first size that breaks
// the rule is scaled to each bound in turn; the candidate closest in area wins.
Result<Size> size_for(const ModelRow& row, std::string_view resolution, std::string_view aspect);

// USD rounded to 4 places (halves away from zero), or none when the run can't be priced. Takes
// settings nobody validated: anything it can't price is none.
std::optional<double> estimate_cost(const ModelRow& row, const models::GenSettings& settings);

// The settings' resolution, or the row's default.
std::string_view resolution_of(const ModelRow& row, const models::GenSettings& settings);

namespace video {

// The cost of a video run, by the mode it would be made with.
std::optional<double> video_estimate(const ModelRow& row, const models::GenSettings& settings);

}  // namespace video

}  // namespace quorvella_gen::capabilities
