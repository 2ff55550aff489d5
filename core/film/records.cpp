/*
 * Turns stored rows into JSON objects for the read tools by copying chosen fields and reducing
 * others to a flag or a count. The functions nest: a library record is built from asset records,
 * an asset from its variants, and a run from its images. No state is shared and nothing is read
 * from the database, so callers pass in rows they have already loaded. Keys are added in byte
 * order throughout, and a new key should be placed to keep that order.
 */
#include "core/film/records.hpp"

#include <boost/json.hpp>

#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::film::records {

namespace json = boost::json;

namespace {

// An absent text becomes an explicit null, so the key stays in the record and the reader can tell
// "none" from "not reported".
json::value or_null(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

json::array images_of(const models::Run& r) {
  json::array out;
  out.reserve(r.images.size());
  for (const auto& i : r.images) out.push_back(image(i));
  return out;
}

}  // namespace

// Only whether the image is liked is kept; the time in liked_at is dropped.
json::value image(const models::Image& i) { return json::object{{"image_id", i.id}, {"liked", i.liked_at.has_value()}}; }

json::value run(const models::Run& r) {
  json::object o;
  // An added run leaves here with a shorter record, so a reader has to look for `added` before it
  // expects model_id, prompt or status.
  if (r.source == "added") {
    o.emplace("added", true);
    o.emplace("added_from", or_null(r.added_from));
    o.emplace("created_at", r.created_at);
    o.emplace("images", images_of(r));
    o.emplace("run_id", r.id);
    return o;
  }
  // The resolution the model makes when the settings name none; nothing for a model gone from
  // the catalogue, whatever the settings say.
  json::value resolution = nullptr;
  // With "2K" in the settings and a catalogue row, the record says "2K"; with none in the settings
  // and a row default of "1K", it says "1K".
  if (auto row = quorvella_gen::capabilities::model(r.model_id)) {
    resolution = r.settings.resolution ? *r.settings.resolution : row.value().default_resolution;
  }
  o.emplace("aspect", r.settings.aspect);
  o.emplace("count", r.settings.count);
  o.emplace("created_at", r.created_at);
  // Null means no estimate is held for the run, which differs from an estimate of 0.
  o.emplace("est_cost_usd", r.est_cost_usd ? json::value(*r.est_cost_usd) : json::value(nullptr));
  o.emplace("images", images_of(r));
  o.emplace("model_id", r.model_id);
  o.emplace("note", or_null(r.status_note));
  o.emplace("prompt", r.prompt);
  o.emplace("references", quorvella_gen::models::to_json(r.settings.references));
  o.emplace("resolution", std::move(resolution));
  o.emplace("run_id", r.id);
  o.emplace("status", r.status.text());
  return o;
}

json::value file(const files::ProjectFile& f) {
  return json::object{{"file_id", f.id},
                      {"has_text", f.has_text},
                      {"kind", f.kind},
                      {"name", f.name},
                      {"pages", f.pages ? json::value(*f.pages) : json::value(nullptr)}};
}

json::value scene(const models::Scene& s) {
  return json::object{{"code", s.code}, {"frames", s.image_count}, {"scene_id", s.id}, {"title", s.title}};
}

// The source is the text a reference is written with: id "7" gives "var:7", the same form
// library_labels builds and resolve_source accepts.
json::value variant(const repo::assets::VariantView& v) {
  return json::object{{"folder_id", v.id},
                      {"frames", v.image_count},
                      {"label", v.label},
                      {"locked_image_id", or_null(v.image_id)},
                      {"source", "var:" + v.id}};
}

json::value asset(const repo::assets::AssetView& a) {
  json::array variants;
  variants.reserve(a.variants.size());
  for (const auto& v : a.variants) variants.push_back(variant(v));
  json::object o;
  o.emplace("asset_id", a.id);
  o.emplace("frames", a.image_count);
  o.emplace("name", a.name);
  o.emplace("variants", std::move(variants));
  return o;
}

json::value library(std::span<const models::Scene> folders, std::span<const repo::assets::AssetView> assets) {
  json::array kinds;
  for (const auto& folder : folders) {
    if (folder.kind == "scene" || folder.kind == "asset" || folder.kind == "variant") continue;
    json::array in_kind;
    // The whole asset list is scanned for each folder, matching on folder_id. A folder without
    // assets still gets a record with an empty array, and an asset whose folder isn't in `folders`
    // doesn't appear.
    for (const auto& a : assets) {
      if (a.folder_id == folder.id) in_kind.push_back(asset(a));
    }
    json::object kind;
    kind.emplace("assets", std::move(in_kind));
    kind.emplace("folder_id", folder.id);
    kind.emplace("kind", folder.code);
    kinds.push_back(std::move(kind));
  }
  json::object o;
  o.emplace("kinds", std::move(kinds));
  o.emplace("note", "A source with no locked_image_id can't be a reference yet; lock a frame for it first.");
  return o;
}

}  // namespace quorvella_core::film::records
