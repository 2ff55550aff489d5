#pragma once
// What the film tools can make, sent to the agent host with every session's "open" so the model
// proposes only models, sizes and video modes the program offers. Made afresh from the built-in
// catalogue each time; never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "gen/capabilities/model_row.hpp"

namespace quorvella_core::film::tool_capabilities {

// One video model; JSON keys are the field names.
struct VideoModelCapability {
  std::string id;
  std::string label;
  std::uint64_t max_references = 0;
  std::vector<std::string> resolutions;
  std::string default_resolution;
  std::vector<std::uint32_t> durations;
  bool start = false;
  bool end = false;
  bool sound = false;
  bool references_need_start = false;
  bool has_r2v = false;
  bool always_audio = false;
  std::optional<double> price_base_at_default;  // USD per second; null when not priced so

  bool operator==(const VideoModelCapability&) const = default;
};

struct FilmCapabilities {
  std::vector<std::string> image_model_ids;
  std::vector<std::string> image_aspects;
  std::vector<std::string> image_resolutions;
  std::vector<VideoModelCapability> video_models;
  std::vector<std::string> video_resolutions;  // each once, in order of first appearance

  bool operator==(const FilmCapabilities&) const = default;
};

// The built-in catalogue's capabilities. Cannot fail.
FilmCapabilities snapshot();
// The video part from `rows`: rows of media "video" with a video block, in order.
void add_video_models(FilmCapabilities& out, const std::vector<quorvella_gen::capabilities::ModelRow>& rows);
VideoModelCapability video_capability(const quorvella_gen::capabilities::ModelRow& row);

boost::json::value to_json(const VideoModelCapability& c);
boost::json::value to_json(const FilmCapabilities& c);

}  // namespace quorvella_core::film::tool_capabilities
