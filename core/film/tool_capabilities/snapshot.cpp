/*
 * Condenses the model catalogue into one plain struct that can be compared and written as JSON.
 * snapshot drives the work: it passes the catalogue rows to add_video_models, which filters them
 * and has video_capability flatten each one, then it fills in the image lists. The JSON form comes
 * from the described member lists, so those lists and the structs have to stay in step.
 */
#include "core/film/tool_capabilities/snapshot.hpp"

#include <algorithm>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/json_describe.hpp"
#include "gen/capabilities/catalogue.hpp"

namespace quorvella_core::film::tool_capabilities {

// A member missing from this list isn't part of the description, so a new field has to be added
// here as well as to the struct.
BOOST_DESCRIBE_STRUCT(VideoModelCapability, (),
                      (id, label, max_references, resolutions, default_resolution, durations, start, end, sound,
                       references_need_start, has_r2v, always_audio, price_base_at_default))
BOOST_DESCRIBE_STRUCT(FilmCapabilities, (),
                      (image_model_ids, image_aspects, image_resolutions, video_models, video_resolutions))

namespace caps = quorvella_gen::capabilities;

// The row must have its video block, which is read here without a check; add_video_models tests
// for it before calling.
VideoModelCapability video_capability(const caps::ModelRow& row) {
  const caps::VideoCaps& v = *row.video;
  // The values are matched to the fields by position, so they have to follow the order of
  // declaration in the struct. The last three are placeholders, settled below.
  VideoModelCapability c{row.id,   row.label, row.max_references, row.resolutions, row.default_resolution,
                         v.durations, v.start, v.end,             v.sound,         v.references_need_start,
                         false, false, std::nullopt};
  c.has_r2v = v.modes.r2v.has_value();
  // One mode whose endpoint always makes audio is enough to set the flag for the whole model.
  for (const auto& mode : v.modes.all()) {
    c.always_audio = c.always_audio || mode.endpoint->audio.kind == caps::Audio::Kind::always;
  }
  if (row.price.per_second) {
    // A per-second price table without an entry for the default resolution leaves the price empty,
    // as does a model not priced per second.
    if (auto it = row.price.per_second->find(row.default_resolution); it != row.price.per_second->end()) {
      c.price_base_at_default = it->second.base;
    }
  }
  return c;
}

void add_video_models(FilmCapabilities& out, const std::vector<caps::ModelRow>& rows) {
  for (const caps::ModelRow& row : rows) {
    if (!row.is_video() || !row.video) continue;
    // Rows offering 720p and 1080p, then 1080p and 4K, give 720p, 1080p, 4K.
    for (const std::string& r : row.resolutions) {
      if (std::find(out.video_resolutions.begin(), out.video_resolutions.end(), r) == out.video_resolutions.end()) {
        out.video_resolutions.push_back(r);
      }
    }
    out.video_models.push_back(video_capability(row));
  }
}

FilmCapabilities snapshot() {
  FilmCapabilities out;
  add_video_models(out, caps::models());
  for (const caps::ModelRow& row : caps::image_models()) out.image_model_ids.push_back(row.id);
  out.image_aspects = caps::all_aspects();
  out.image_resolutions = caps::all_resolutions();
  return out;
}

boost::json::value to_json(const VideoModelCapability& c) { return quorvella_base::json::to_value(c); }
boost::json::value to_json(const FilmCapabilities& c) { return quorvella_base::json::to_value(c); }

}  // namespace quorvella_core::film::tool_capabilities
