#pragma once
// One row of the model catalogue and its parts, as plain values. Maps keyed by resolution are
// ordered by key in byte order, which is also the order they are written in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvella_gen::capabilities {

// How a clip length is written into its request field: a JSON integer, decimal text, or a
// JSON floating-point number.
enum class DurationType { integer, string, number };

// How reference pictures are written: a list of addresses, or element records.
enum class RefShape { urls, kling_elements };

// How a video mode makes sound: a true/false request field switches it, or it is always on,
// or there is none.
struct Audio {
  enum class Kind { flag, always, none };
  Kind kind = Kind::none;
  std::string flag;  // the request field, for Kind::flag

  bool operator==(const Audio&) const = default;
};

struct SizeRule {
  std::map<std::string, std::uint32_t> long_edge;
  std::optional<std::uint32_t> min_side;
  std::optional<std::uint32_t> max_side;
  std::optional<std::uint64_t> min_pixels;
  std::optional<std::uint64_t> max_pixels;
  bool all_bounds = false;

  bool operator==(const SizeRule&) const = default;
};

// USD per second of video.
struct PerSecond {
  double base = 0;
  std::optional<double> sound;
  std::optional<double> refs;
  std::optional<double> refs_sound;

  bool operator==(const PerSecond&) const = default;
};

// The price of one picture of at most `max_pixels` pixels.
struct AreaPrice {
  std::uint64_t max_pixels = 0;
  double price = 0;

  bool operator==(const AreaPrice&) const = default;
};

// What a run costs; a catalogue row and a route carry the same form.
struct Price {
  std::optional<std::map<std::string, double>> per_image;
  std::optional<double> per_megapixel;
  double input_megapixels_per_reference = 0;
  std::optional<std::map<std::string, PerSecond>> per_second;
  std::optional<std::vector<AreaPrice>> per_image_by_area;  // smallest tier first
  std::optional<double> per_reference;
  std::optional<std::uint64_t> free_references;

  bool operator==(const Price&) const = default;
};

// One mode of a video row: its endpoint and the names of its request fields.
struct VideoEndpoint {
  std::string endpoint;
  std::string prompt = "prompt";
  std::string duration = "duration";
  DurationType duration_type = DurationType::integer;
  std::optional<std::string> resolution;
  std::optional<std::string> aspect;
  std::vector<std::string> aspects;
  std::optional<std::string> start;
  bool start_required = false;
  std::optional<std::string> end;
  std::optional<std::string> references;
  RefShape reference_shape = RefShape::urls;
  bool frames_count_as_references = false;
  Audio audio;
  std::optional<std::string> negative_prompt;

  bool operator==(const VideoEndpoint&) const = default;
};

struct VideoModes {
  std::optional<VideoEndpoint> t2v;  // from the prompt alone
  std::optional<VideoEndpoint> i2v;  // from a Start frame
  std::optional<VideoEndpoint> r2v;  // with reference pictures

  struct Mode {
    std::string_view name;
    const VideoEndpoint* endpoint;
  };
  // The present modes, in the order t2v, i2v, r2v; they point into this value.
  std::vector<Mode> all() const;

  bool operator==(const VideoModes&) const = default;
};

struct VideoCaps {
  VideoModes modes;
  std::vector<std::uint32_t> durations;  // seconds, ascending
  std::uint32_t default_duration = 0;
  std::string ref_token;
  std::optional<std::string> named_token;
  std::map<std::string, std::uint32_t> max_duration_by_resolution;
  // Worked out from the modes by the catalogue.
  bool start = false;
  bool end = false;
  bool sound = false;
  bool references_need_start = false;

  bool operator==(const VideoCaps&) const = default;
};

struct ModelRow {
  std::string id;
  std::string label;
  std::string endpoint;       // without reference pictures
  std::string edit_endpoint;  // with reference pictures
  std::string family;         // request body shape: "nano", "sized", "openai", "flux3", "video"
  std::vector<std::string> resolutions;
  std::string default_resolution;
  std::vector<std::string> aspects;
  bool auto_aspect_on_edit = false;
  std::optional<SizeRule> size;
  std::uint64_t max_references = 0;
  std::uint32_t max_count = 0;
  std::optional<std::string> output_format;
  Price price;
  std::string price_source;
  std::optional<std::uint64_t> prompt_max_chars;  // Unicode scalar values
  std::optional<std::uint64_t> prompt_warn_chars;
  std::optional<std::string> prompt_limit_source;
  std::optional<std::string> media;  // "video" marks a video row
  std::optional<VideoCaps> video;
  std::optional<std::string> ref_token;  // picture rows: "{n}" and "{ordinal}"
  std::optional<std::string> quality;

  bool is_video() const { return media == "video"; }
  bool operator==(const ModelRow&) const = default;
};

}  // namespace quorvella_gen::capabilities
