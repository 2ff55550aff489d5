#pragma once
// The JSON body of a run's request to fal. Write it with `json::sorted`: the provider gets
// its keys in byte order. The builders neither validate nor choose the endpoint.

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "gen/capabilities/model_row.hpp"
#include "gen/error/error.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_gen::capabilities {

// A picture run's body, shaped by the row's family; `references` are the uploaded addresses
// in reference order.
Result<boost::json::object> body(const ModelRow& row, const models::GenSettings& settings,
                                 const std::vector<std::string_view>& references);

namespace video {

// The uploaded addresses a clip's body names; views owned by the caller.
struct VideoInputs {
  std::vector<std::string_view> references;          // Start and End are not in it
  std::vector<std::vector<std::string_view>> views;  // further views per reference; may be short
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
};

// A video run's body, with the field names of the mode the run is made with.
Result<boost::json::object> video_body(const ModelRow& row, const models::GenSettings& settings,
                                       const VideoInputs& inputs);

}  // namespace video

}  // namespace quorvella_gen::capabilities
