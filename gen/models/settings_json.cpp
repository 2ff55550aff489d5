/*
 * Carries the settings to JSON text and back. Writing builds a value with the `to_json` overloads,
 * the outer records calling those of their parts, and hands it to `json::write`. Reading parses
 * the text strictly, then runs the `Decode` specialisations, where the first failed step returns
 * its error at once. The two ways are not mirror images: a reference's id is written but not read,
 * so a `Ref` that kept its id after a change of source comes back with a newly derived one.
 */
#include "gen/models/settings_json.hpp"

namespace quorvella_gen::models {

namespace json = quorvella_base::json;

namespace {

// Keeps "start" and "end" present as null when there is no picture, whereas `label` and `role`
// lose their key.
boost::json::value optional_ref(const std::optional<Ref>& ref) {
  return ref ? to_json(*ref) : boost::json::value(nullptr);
}

}  // namespace

boost::json::value to_json(RefKind kind) { return boost::json::value(to_string(kind)); }

boost::json::value to_json(const Ref& ref) {
  boost::json::object o;
  // A Boost.JSON object keeps insertion order, so the order of these assignments sets the order of
  // the keys; moving one changes the stored text.
  o["id"] = ref.id;
  o["source"] = ref.source;
  o["kind"] = to_string(ref.kind);
  if (ref.label) o["label"] = *ref.label;
  if (ref.role) o["role"] = *ref.role;
  return o;
}

boost::json::value to_json(const VideoSettings& video) {
  boost::json::object o;
  o["start"] = optional_ref(video.start);
  o["end"] = optional_ref(video.end);
  o["duration"] = video.duration;
  o["sound"] = video.sound;
  return o;
}

boost::json::value to_json(const std::vector<Ref>& refs) {
  boost::json::array a;
  a.reserve(refs.size());
  for (const Ref& r : refs) a.push_back(to_json(r));
  return a;
}

boost::json::value to_json(const GenSettings& settings) {
  boost::json::object o;
  o["prompt"] = settings.prompt;
  o["model_id"] = settings.model_id;
  o["aspect"] = settings.aspect;
  o["count"] = settings.count;
  o["references"] = to_json(settings.references);
  // Both arms are made a `value` because the conditional needs one common type for the text and
  // the null.
  o["resolution"] = settings.resolution ? boost::json::value(*settings.resolution) : boost::json::value(nullptr);
  if (settings.video) o["video"] = to_json(*settings.video);
  return o;
}

std::string write(const GenSettings& settings) { return json::write(to_json(settings)); }

std::string write(const std::vector<Ref>& refs) { return json::write(to_json(refs)); }

json::Read<GenSettings> read_settings(std::string_view text) {
  // Malformed text returns here with the parser's error, so `decode` sees only well-formed JSON.
  BOOST_OUTCOME_TRY(auto v, json::parse_strict(text));
  return json::decode<GenSettings>(v);
}

json::Read<std::vector<Ref>> read_refs(std::string_view text) {
  BOOST_OUTCOME_TRY(auto v, json::parse_strict(text));
  return json::decode<std::vector<Ref>>(v);
}

}  // namespace quorvella_gen::models

namespace quorvella_base::json {

using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;
using quorvella_gen::models::RefKind;
using quorvella_gen::models::VideoSettings;

Read<RefKind> Decode<RefKind>::read(const value& v) {
  // The index found in this list is cast straight to the enum, so the list must keep the order of
  // `RefKind`: "look" is index 3 and so `RefKind::look`. A kind added to the enum needs its name
  // at the same place here and in `to_string`.
  BOOST_OUTCOME_TRY(auto i, read_variant(v, {"plain", "character", "location", "look", "prop"}));
  return static_cast<RefKind>(i);
}

namespace {

Read<Ref> read_ref_object(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Ref", 4));
  BOOST_OUTCOME_TRY(auto source, f.required<std::string>("source"));
  BOOST_OUTCOME_TRY(auto kind, f.defaulted<RefKind>("kind", RefKind::plain));
  BOOST_OUTCOME_TRY(auto label, f.optional<std::string>("label"));
  BOOST_OUTCOME_TRY(auto role, f.optional<std::string>("role"));
  // `make` derives the id from the source just read; an "id" in the object isn't asked for. Label
  // and role are set afterwards because `make` leaves them empty.
  Ref r = Ref::make(std::move(source), kind);
  r.label = std::move(label);
  r.role = std::move(role);
  return r;
}

}  // namespace

// The source's form isn't checked: the bare text "abc" becomes a plain reference just as "img:abc"
// does.
Read<Ref> Decode<Ref>::read(const value& v) {
  // A bare source, or an object; whatever else fails says only that it is neither.
  if (v.is_string()) return Ref::make(std::string(v.get_string()), RefKind::plain);
  // An array gets no further than this test, so a reference can't be given by position.
  if (v.is_object()) {
    auto r = read_ref_object(v);
    // An error from the object is dropped here: {"kind":"look"} fails for its missing source but
    // is answered with the general message below.
    if (r) return r;
  }
  return JsonError{"data did not match any variant of untagged enum Raw"};
}

Read<VideoSettings> Decode<VideoSettings>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoSettings", 3, 4));
  // Filled field by field, but a failure part way returns only the error, so no caller sees a
  // half-read record.
  VideoSettings s;
  BOOST_OUTCOME_TRY(s.start, f.optional<Ref>("start"));
  BOOST_OUTCOME_TRY(s.end, f.optional<Ref>("end"));
  BOOST_OUTCOME_TRY(s.duration, f.required<std::uint32_t>("duration"));
  BOOST_OUTCOME_TRY(s.sound, f.defaulted<bool>("sound", false));
  return s;
}

Read<GenSettings> Decode<GenSettings>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "GenSettings", 5, 7));
  GenSettings s;
  BOOST_OUTCOME_TRY(s.prompt, f.required<std::string>("prompt"));
  BOOST_OUTCOME_TRY(s.model_id, f.required<std::string>("model_id"));
  BOOST_OUTCOME_TRY(s.aspect, f.required<std::string>("aspect"));
  BOOST_OUTCOME_TRY(s.count, f.required<std::uint32_t>("count"));
  BOOST_OUTCOME_TRY(s.references, f.required<std::vector<Ref>>("references"));
  BOOST_OUTCOME_TRY(s.resolution, f.optional<std::string>("resolution"));
  // Without a video the member stays empty, and `to_json` then leaves the key out again.
  BOOST_OUTCOME_TRY(s.video, f.optional<VideoSettings>("video"));
  return s;
}

}  // namespace quorvella_base::json
