/*
 * Turns a chosen model row and a run's settings into the JSON object sent to the provider. Picture
 * runs branch on the row's family, which decides the field names and whether the size goes as
 * names or pixels; video runs first pick a mode, whose stored field names then become the keys.
 * Failures come back as errors, not as a partial body. Both paths end by rebuilding the object
 * with sorted keys, so fields may be added in whatever order reads best.
 */
#include "gen/capabilities/body.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "gen/capabilities/prompts.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/video/mode.hpp"
#include "gen/capabilities/video/prompt.hpp"

namespace quorvella_gen::capabilities {

namespace {

boost::json::array texts(const std::vector<std::string_view>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (std::string_view s : list) out.emplace_back(s);
  return out;
}

// Keys in byte order at every depth, whatever order they were added in: the body is written so.
boost::json::value in_key_order(const boost::json::value& v) {
  // Elements keep their places, since array order carries meaning; only the objects inside are
  // reordered.
  if (v.is_array()) {
    boost::json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(in_key_order(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const boost::json::key_value_pair*> pairs;
  for (const auto& kv : v.get_object()) pairs.push_back(&kv);
  // Sorts pointers, not the pairs, then inserts in that order: a Boost.JSON object built by
  // insertion alone iterates in insertion order. {"b": 1, "a": 2} comes out as {"a": 2, "b": 1}.
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(pairs.size());
  for (const auto* kv : pairs) out.emplace(kv->key(), in_key_order(kv->value()));
  return out;
}

boost::json::object in_key_order(boost::json::object o) { return in_key_order(boost::json::value(std::move(o))).get_object(); }

}  // namespace

Result<boost::json::object> body(const ModelRow& row, const models::GenSettings& settings,
                                 const std::vector<std::string_view>& references) {
  boost::json::object out;
  out["prompt"] = image_prompt(settings, row.ref_token ? std::optional<std::string_view>(*row.ref_token) : std::nullopt);
  std::string_view resolution = resolution_of(row, settings);
  if (row.family == "nano") {
    out["aspect_ratio"] = settings.aspect;
    out["resolution"] = resolution;
    out["num_images"] = settings.count;
  } else if (row.family == "sized" || row.family == "openai") {
    // These families take exact pixels, so a size that can't be worked out ends the build here.
    BOOST_OUTCOME_TRY(auto size, size_for(row, resolution, settings.aspect));
    out["image_size"] = {{"width", size.width}, {"height", size.height}};
    out["num_images"] = settings.count;
  } else if (row.family == "flux3") {
    // This family gets no image count, and its resolution goes in lower case: "2K" is sent as
    // "2k".
    out["aspect_ratio"] = settings.aspect;
    out["resolution"] = quorvella_base::unicode::to_lower(resolution);
  } else if (row.family == "video") {
    return Error::other("a video's body is built by video_body");
  } else {
    return Error::other(fmt::format("unknown model family {}", row.family));
  }
  if (row.quality) out["quality"] = *row.quality;
  if (row.output_format) out["output_format"] = *row.output_format;
  if (!references.empty()) out["image_urls"] = texts(references);
  return in_key_order(std::move(out));
}

namespace video {

Result<boost::json::object> video_body(const ModelRow& row, const models::GenSettings& settings,
                                       const VideoInputs& inputs) {
  if (!settings.video) return Error::other("not a video");
  auto cannot = [&] { return Error::rejected(fmt::format("{} can't make this video", row.label)); };
  if (!row.video) return cannot();
  const models::VideoSettings& v = *settings.video;
  // The mode is picked from the settings while the addresses come from `inputs`, so both must
  // describe the same run.
  auto chosen = choose_mode(row.video->modes, !settings.references.empty(), v.start || v.end);
  if (!chosen) return cannot();
  const VideoEndpoint& mode = *chosen->endpoint;

  boost::json::object out;
  out[mode.prompt] = video_prompt(row, settings);
  // A duration of 5 goes out as 5, "5" or the double 5.0, as the mode asks.
  switch (mode.duration_type) {
    case DurationType::integer: out[mode.duration] = v.duration; break;
    case DurationType::string: out[mode.duration] = fmt::format("{}", v.duration); break;
    case DurationType::number: out[mode.duration] = static_cast<double>(v.duration); break;
  }
  if (mode.resolution) out[*mode.resolution] = resolution_of(row, settings);
  // Other kinds have no request field, so the sound setting doesn't reach the body.
  if (mode.audio.kind == Audio::Kind::flag) out[mode.audio.flag] = v.sound;
  if (mode.aspect) {
    if (!inputs.start) {
      out[*mode.aspect] = settings.aspect;
    } else {
      // The frame decides the shape: send the endpoint's word for that, if it has one.
      for (const std::string& a : mode.aspects) {
        // With aspects "16:9" and "auto" this sends "auto"; with neither word in the list the
        // field is left out.
        if (a == "adaptive" || a == "auto") {
          out[*mode.aspect] = a;
          break;
        }
      }
    }
  }
  auto frame = [&](const std::optional<std::string>& field, std::optional<std::string_view> address,
                   std::string_view name) -> Result<void> {
    // Checked before the field, so a mode without that frame is refused only when an address was
    // given.
    if (!address) return quorvella_base::outcome::success();
    if (!field) return Error::rejected(fmt::format("{} takes no {} here", row.label, name));
    out[*field] = *address;
    return quorvella_base::outcome::success();
  };
  BOOST_OUTCOME_TRY(frame(mode.start, inputs.start, "Start"));
  BOOST_OUTCOME_TRY(frame(mode.end, inputs.end, "End"));
  if (!inputs.references.empty()) {
    if (!mode.references) return Error::rejected(fmt::format("{} takes no references", row.label));
    if (mode.reference_shape == RefShape::urls) {
      out[*mode.references] = texts(inputs.references);
    } else {
      boost::json::array elements;
      for (std::size_t i = 0; i < inputs.references.size(); ++i) {
        // At most three further views are sent: five given become the first three, and none falls
        // back to the reference's own address, so the list is not left empty.
        std::vector<std::string_view> views;
        if (i < inputs.views.size()) {
          const auto& given = inputs.views[i];
          views.assign(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(given.size(), 3)));
        }
        if (views.empty()) views.push_back(inputs.references[i]);
        elements.push_back(boost::json::object{{"frontal_image_url", inputs.references[i]},
                                               {"reference_image_urls", texts(views)}});
      }
      out[*mode.references] = std::move(elements);
    }
  }
  return in_key_order(std::move(out));
}

}  // namespace video

}  // namespace quorvella_gen::capabilities
