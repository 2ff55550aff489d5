/*
 * Converts catalogue rows to JSON and back. Writing works from the row down: each `to_json` builds
 * an object and calls the overloads for its parts, and `write_rows` turns the whole list into
 * text. Reading mirrors it with one `Decode` specialisation per type, where the first field that
 * fails ends the read and its error is passed up. The two halves share no table of keys, so a new
 * or renamed field has to be changed in the struct, in its `to_json` and in its `read` together.
 */
#include "gen/capabilities/model_row_json.hpp"

namespace quorvella_gen::capabilities {

namespace json = quorvella_base::json;

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// For fields whose key is written even when there is no value: an empty optional becomes null.
// `put_if` below leaves the key out instead, and the choice between them is part of the written
// form.
template <class T>
value optional_or_null(const std::optional<T>& x) {
  return x ? value(*x) : value(nullptr);
}

// Touches the object only when there is a value, so an unset field leaves no trace in the output.
template <class T>
void put_if(object& o, std::string_view key, const std::optional<T>& x) {
  if (x) o[key] = *x;
}

value texts(const std::vector<std::string>& items) { return array(items.begin(), items.end()); }

// std::map hands over its keys in byte order and the object keeps insertion order, so the output
// is ordered by text, not by number: "10K" would come before "2K".
template <class T>
value map_to_json(const std::map<std::string, T>& m) {
  object o;
  for (const auto& [key, x] : m) {
    // Decided at compile time for each T: numbers are stored directly, and the other branch is
    // instantiated only for types that have their own `to_json`, such as PerSecond.
    if constexpr (std::is_arithmetic_v<T>) {
      o[key] = x;
    } else {
      o[key] = to_json(x);
    }
  }
  return o;
}

// The names must stay the ones `Decode<DurationType>` accepts, or written rows can't be read back.
// Note that `integer` is spelled "int".
std::string_view duration_type_name(DurationType t) {
  switch (t) {
    case DurationType::integer:
      return "int";
    case DurationType::string:
      return "string";
    case DurationType::number:
      return "number";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "int";
}

std::string_view ref_shape_name(RefShape s) { return s == RefShape::kling_elements ? "kling_elements" : "urls"; }

}  // namespace

// Only the base rate is sure to be present; a rate that is not set is left out, which keeps it
// distinct from a rate of 0.
value to_json(const PerSecond& rate) {
  object o;
  o["base"] = rate.base;
  put_if(o, "sound", rate.sound);
  put_if(o, "refs", rate.refs);
  put_if(o, "refs_sound", rate.refs_sound);
  return o;
}

value to_json(const AreaPrice& tier) {
  object o;
  o["max_pixels"] = tier.max_pixels;
  o["price"] = tier.price;
  return o;
}

// The forms of price are independent optionals, so several can be written side by side. The first
// two show null when unset, the later ones vanish: a price with only per_megapixel 0.03 gives a
// null per_image, that number and input_megapixels_per_reference 0.
value to_json(const Price& price) {
  object o;
  o["per_image"] = price.per_image ? map_to_json(*price.per_image) : value(nullptr);
  o["per_megapixel"] = optional_or_null(price.per_megapixel);
  o["input_megapixels_per_reference"] = price.input_megapixels_per_reference;
  if (price.per_second) o["per_second"] = map_to_json(*price.per_second);
  if (price.per_image_by_area) {
    array tiers;
    // Tiers keep their order in the vector, which the struct wants smallest first; nothing here
    // sorts them.
    for (const AreaPrice& t : *price.per_image_by_area) tiers.push_back(to_json(t));
    o["per_image_by_area"] = std::move(tiers);
  }
  put_if(o, "per_reference", price.per_reference);
  put_if(o, "free_references", price.free_references);
  return o;
}

value to_json(const SizeRule& rule) {
  object o;
  o["long_edge"] = map_to_json(rule.long_edge);
  o["min_side"] = optional_or_null(rule.min_side);
  o["max_side"] = optional_or_null(rule.max_side);
  o["min_pixels"] = optional_or_null(rule.min_pixels);
  o["max_pixels"] = optional_or_null(rule.max_pixels);
  // Written only when true; the reader takes a missing key as false, so the value survives the
  // round trip.
  if (rule.all_bounds) o["all_bounds"] = true;
  return o;
}

// Only the flag kind carries data and so becomes an object: a field named "sound" gives {"flag":
// "sound"}. The other kinds are bare strings, and `Decode<Audio>` relies on that difference.
value to_json(const Audio& audio) {
  switch (audio.kind) {
    case Audio::Kind::flag:
      return object{{"flag", audio.flag}};
    case Audio::Kind::always:
      return "always";
    case Audio::Kind::none:
      return "none";
  }
  return "none";
}

// The prompt and duration field names are written even when they equal their defaults, while unset
// optional names and an empty aspect list are left out.
value to_json(const VideoEndpoint& mode) {
  object o;
  o["endpoint"] = mode.endpoint;
  o["prompt"] = mode.prompt;
  o["duration"] = mode.duration;
  o["duration_type"] = duration_type_name(mode.duration_type);
  put_if(o, "resolution", mode.resolution);
  put_if(o, "aspect", mode.aspect);
  if (!mode.aspects.empty()) o["aspects"] = texts(mode.aspects);
  put_if(o, "start", mode.start);
  o["start_required"] = mode.start_required;
  put_if(o, "end", mode.end);
  put_if(o, "references", mode.references);
  o["reference_shape"] = ref_shape_name(mode.reference_shape);
  o["frames_count_as_references"] = mode.frames_count_as_references;
  o["audio"] = to_json(mode.audio);
  put_if(o, "negative_prompt", mode.negative_prompt);
  return o;
}

// A missing mode gets no key. The keys come from the names in `VideoModes::all`, which must match
// the ones `Decode<VideoModes>` asks for.
value to_json(const VideoModes& modes) {
  object o;
  for (const VideoModes::Mode& m : modes.all()) o[m.name] = to_json(*m.endpoint);
  return o;
}

value to_json(const VideoCaps& caps) {
  object o;
  o["modes"] = to_json(caps.modes);
  o["durations"] = array(caps.durations.begin(), caps.durations.end());
  o["default_duration"] = caps.default_duration;
  o["ref_token"] = caps.ref_token;
  put_if(o, "named_token", caps.named_token);
  if (!caps.max_duration_by_resolution.empty())
    o["max_duration_by_resolution"] = map_to_json(caps.max_duration_by_resolution);
  // These four are written as they stand, but `read_catalogue` works them out again from the
  // modes, so editing them in a catalogue text has no effect there.
  o["start"] = caps.start;
  o["end"] = caps.end;
  o["sound"] = caps.sound;
  o["references_need_start"] = caps.references_need_start;
  return o;
}

// An unset size, output format or prompt limit shows as null, while media, video, ref_token and
// quality are left out, so a picture row needs no trace of the video fields.
value to_json(const ModelRow& row) {
  object o;
  o["id"] = row.id;
  o["label"] = row.label;
  o["endpoint"] = row.endpoint;
  o["edit_endpoint"] = row.edit_endpoint;
  o["family"] = row.family;
  o["resolutions"] = texts(row.resolutions);
  o["default_resolution"] = row.default_resolution;
  o["aspects"] = texts(row.aspects);
  o["auto_aspect_on_edit"] = row.auto_aspect_on_edit;
  o["size"] = row.size ? to_json(*row.size) : value(nullptr);
  o["max_references"] = row.max_references;
  o["max_count"] = row.max_count;
  o["output_format"] = optional_or_null(row.output_format);
  o["price"] = to_json(row.price);
  o["price_source"] = row.price_source;
  o["prompt_max_chars"] = optional_or_null(row.prompt_max_chars);
  o["prompt_warn_chars"] = optional_or_null(row.prompt_warn_chars);
  o["prompt_limit_source"] = optional_or_null(row.prompt_limit_source);
  put_if(o, "media", row.media);
  if (row.video) o["video"] = to_json(*row.video);
  put_if(o, "ref_token", row.ref_token);
  put_if(o, "quality", row.quality);
  return o;
}

// Rows keep their order, and an empty list is written as an empty array.
std::string write_rows(const std::vector<ModelRow>& rows) {
  array a;
  a.reserve(rows.size());
  for (const ModelRow& r : rows) a.push_back(to_json(r));
  return json::write(a);
}

}  // namespace quorvella_gen::capabilities

namespace quorvella_base::json {

namespace caps = quorvella_gen::capabilities;

// `read_variant` answers a position in the list, which is cast straight to the enum. The list must
// therefore follow the order of the enumerators: "number" is at 2, and so is DurationType::number.
// Reordering either one alone would still compile and give wrong values.
Read<caps::DurationType> Decode<caps::DurationType>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto i, read_variant(v, {"int", "string", "number"}));
  return static_cast<caps::DurationType>(i);
}

// Relies on the same match of positions: "urls" is 0 and "kling_elements" is 1, as in RefShape.
Read<caps::RefShape> Decode<caps::RefShape>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto i, read_variant(v, {"urls", "kling_elements"}));
  return static_cast<caps::RefShape>(i);
}

Read<caps::Audio> Decode<caps::Audio>::read(const value& v) {
  // "always", "none", or {"flag": field}.
  const std::initializer_list<std::string_view> names = {"flag", "always", "none"};
  if (v.is_string()) {
    BOOST_OUTCOME_TRY(auto i, read_variant(v, names));
    // Position 0 is "flag", which needs a field name with it, so the bare string is refused. The
    // others cast directly because the names follow the order of Audio::Kind.
    if (i == 0) return JsonError{"invalid type: unit variant, expected newtype variant"};
    return caps::Audio{static_cast<caps::Audio::Kind>(i), {}};
  }
  // Exactly one key is wanted, which also makes taking the first entry below valid.
  if (v.is_object() && v.get_object().size() == 1) {
    const auto& kv = *v.get_object().begin();
    // The key is wrapped as a JSON value so that the same name check serves both forms. {"always":
    // "x"} passes this check and is refused by the next, because only "flag" may carry something.
    BOOST_OUTCOME_TRY(auto i, read_variant(value(kv.key()), names));
    if (i != 0) return JsonError{"invalid type: newtype variant, expected unit variant"};
    BOOST_OUTCOME_TRY(auto flag, decode<std::string>(kv.value()));
    return caps::Audio{caps::Audio::Kind::flag, std::move(flag)};
  }
  // Numbers, arrays, null, and objects with no key or several end up here.
  return invalid_type(v, "enum Audio");
}

Read<caps::SizeRule> Decode<caps::SizeRule>::read(const value& v) {
  // The 6 matches the keys read below; keep it in step when a field is added. The same holds for
  // the counts in the other readers.
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "SizeRule", 6));
  caps::SizeRule r;
  // The extra parentheses keep the comma between the map's template arguments from splitting the
  // macro's arguments. Without `auto`, the macro assigns to the existing member instead of
  // declaring a variable.
  BOOST_OUTCOME_TRY(r.long_edge, (f.required<std::map<std::string, std::uint32_t>>("long_edge")));
  BOOST_OUTCOME_TRY(r.min_side, f.optional<std::uint32_t>("min_side"));
  BOOST_OUTCOME_TRY(r.max_side, f.optional<std::uint32_t>("max_side"));
  BOOST_OUTCOME_TRY(r.min_pixels, f.optional<std::uint64_t>("min_pixels"));
  BOOST_OUTCOME_TRY(r.max_pixels, f.optional<std::uint64_t>("max_pixels"));
  BOOST_OUTCOME_TRY(r.all_bounds, f.defaulted<bool>("all_bounds", false));
  return r;
}

Read<caps::PerSecond> Decode<caps::PerSecond>::read(const value& v) {
  // Of the four keys only "base" is read as required, which the 1 and the 4 reflect.
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "PerSecond", 1, 4));
  caps::PerSecond r;
  BOOST_OUTCOME_TRY(r.base, f.required<double>("base"));
  BOOST_OUTCOME_TRY(r.sound, f.optional<double>("sound"));
  BOOST_OUTCOME_TRY(r.refs, f.optional<double>("refs"));
  BOOST_OUTCOME_TRY(r.refs_sound, f.optional<double>("refs_sound"));
  return r;
}

Read<caps::AreaPrice> Decode<caps::AreaPrice>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "AreaPrice", 2));
  caps::AreaPrice r;
  BOOST_OUTCOME_TRY(r.max_pixels, f.required<std::uint64_t>("max_pixels"));
  BOOST_OUTCOME_TRY(r.price, f.required<double>("price"));
  return r;
}

Read<caps::Price> Decode<caps::Price>::read(const value& v) {
  // None of the seven keys is read as required, so the kind of price a row uses shows only in
  // which optionals are set.
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Price", 0, 7));
  caps::Price r;
  BOOST_OUTCOME_TRY(r.per_image, (f.optional<std::map<std::string, double>>("per_image")));
  BOOST_OUTCOME_TRY(r.per_megapixel, f.optional<double>("per_megapixel"));
  BOOST_OUTCOME_TRY(r.input_megapixels_per_reference, f.defaulted<double>("input_megapixels_per_reference", 0.0));
  BOOST_OUTCOME_TRY(r.per_second, (f.optional<std::map<std::string, caps::PerSecond>>("per_second")));
  BOOST_OUTCOME_TRY(r.per_image_by_area, f.optional<std::vector<caps::AreaPrice>>("per_image_by_area"));
  BOOST_OUTCOME_TRY(r.per_reference, f.optional<double>("per_reference"));
  BOOST_OUTCOME_TRY(r.free_references, f.optional<std::uint64_t>("free_references"));
  return r;
}

Read<caps::VideoEndpoint> Decode<caps::VideoEndpoint>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoEndpoint", 15));
  caps::VideoEndpoint r;
  BOOST_OUTCOME_TRY(r.endpoint, f.required<std::string>("endpoint"));
  // These fallbacks repeat the member defaults in VideoEndpoint; change both together, or a
  // decoded mode and one built in code will differ.
  BOOST_OUTCOME_TRY(r.prompt, f.defaulted<std::string>("prompt", "prompt"));
  BOOST_OUTCOME_TRY(r.duration, f.defaulted<std::string>("duration", "duration"));
  // Read as required although the struct has a default, as is "audio" below: a catalogue text has
  // to say how length and sound are sent.
  BOOST_OUTCOME_TRY(r.duration_type, f.required<caps::DurationType>("duration_type"));
  BOOST_OUTCOME_TRY(r.resolution, f.optional<std::string>("resolution"));
  BOOST_OUTCOME_TRY(r.aspect, f.optional<std::string>("aspect"));
  BOOST_OUTCOME_TRY(r.aspects, f.defaulted<std::vector<std::string>>("aspects", {}));
  BOOST_OUTCOME_TRY(r.start, f.optional<std::string>("start"));
  BOOST_OUTCOME_TRY(r.start_required, f.defaulted<bool>("start_required", false));
  BOOST_OUTCOME_TRY(r.end, f.optional<std::string>("end"));
  BOOST_OUTCOME_TRY(r.references, f.optional<std::string>("references"));
  BOOST_OUTCOME_TRY(r.reference_shape, f.defaulted<caps::RefShape>("reference_shape", caps::RefShape::urls));
  BOOST_OUTCOME_TRY(r.frames_count_as_references, f.defaulted<bool>("frames_count_as_references", false));
  BOOST_OUTCOME_TRY(r.audio, f.required<caps::Audio>("audio"));
  BOOST_OUTCOME_TRY(r.negative_prompt, f.optional<std::string>("negative_prompt"));
  return r;
}

// Each mode is optional. With none present `derive_video` has nothing to take an endpoint from,
// and an empty endpoint stays empty.
Read<caps::VideoModes> Decode<caps::VideoModes>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoModes", 3));
  caps::VideoModes r;
  BOOST_OUTCOME_TRY(r.t2v, f.optional<caps::VideoEndpoint>("t2v"));
  BOOST_OUTCOME_TRY(r.i2v, f.optional<caps::VideoEndpoint>("i2v"));
  BOOST_OUTCOME_TRY(r.r2v, f.optional<caps::VideoEndpoint>("r2v"));
  return r;
}

Read<caps::VideoCaps> Decode<caps::VideoCaps>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoCaps", 10));
  caps::VideoCaps r;
  BOOST_OUTCOME_TRY(r.modes, f.required<caps::VideoModes>("modes"));
  BOOST_OUTCOME_TRY(r.durations, f.required<std::vector<std::uint32_t>>("durations"));
  BOOST_OUTCOME_TRY(r.default_duration, f.required<std::uint32_t>("default_duration"));
  BOOST_OUTCOME_TRY(r.ref_token, f.required<std::string>("ref_token"));
  BOOST_OUTCOME_TRY(r.named_token, f.optional<std::string>("named_token"));
  BOOST_OUTCOME_TRY(r.max_duration_by_resolution,
                    (f.defaulted<std::map<std::string, std::uint32_t>>("max_duration_by_resolution", {})));
  // Kept as read by this decoder alone; when the row comes through `read_catalogue`,
  // `derive_video` replaces them afterwards.
  BOOST_OUTCOME_TRY(r.start, f.defaulted<bool>("start", false));
  BOOST_OUTCOME_TRY(r.end, f.defaulted<bool>("end", false));
  BOOST_OUTCOME_TRY(r.sound, f.defaulted<bool>("sound", false));
  BOOST_OUTCOME_TRY(r.references_need_start, f.defaulted<bool>("references_need_start", false));
  return r;
}

Read<caps::ModelRow> Decode<caps::ModelRow>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "ModelRow", 22));
  caps::ModelRow r;
  BOOST_OUTCOME_TRY(r.id, f.required<std::string>("id"));
  BOOST_OUTCOME_TRY(r.label, f.required<std::string>("label"));
  // An empty endpoint is the sign for `derive_video` to take one from the modes. That happens only
  // for rows with a "video" object, so a picture row without these keys keeps empty strings.
  BOOST_OUTCOME_TRY(r.endpoint, f.defaulted<std::string>("endpoint", ""));
  BOOST_OUTCOME_TRY(r.edit_endpoint, f.defaulted<std::string>("edit_endpoint", ""));
  BOOST_OUTCOME_TRY(r.family, f.required<std::string>("family"));
  BOOST_OUTCOME_TRY(r.resolutions, f.required<std::vector<std::string>>("resolutions"));
  BOOST_OUTCOME_TRY(r.default_resolution, f.required<std::string>("default_resolution"));
  BOOST_OUTCOME_TRY(r.aspects, f.required<std::vector<std::string>>("aspects"));
  BOOST_OUTCOME_TRY(r.auto_aspect_on_edit, f.defaulted<bool>("auto_aspect_on_edit", false));
  BOOST_OUTCOME_TRY(r.size, f.optional<caps::SizeRule>("size"));
  BOOST_OUTCOME_TRY(r.max_references, f.required<std::uint64_t>("max_references"));
  BOOST_OUTCOME_TRY(r.max_count, f.required<std::uint32_t>("max_count"));
  BOOST_OUTCOME_TRY(r.output_format, f.optional<std::string>("output_format"));
  BOOST_OUTCOME_TRY(r.price, f.required<caps::Price>("price"));
  BOOST_OUTCOME_TRY(r.price_source, f.required<std::string>("price_source"));
  BOOST_OUTCOME_TRY(r.prompt_max_chars, f.optional<std::uint64_t>("prompt_max_chars"));
  BOOST_OUTCOME_TRY(r.prompt_warn_chars, f.optional<std::uint64_t>("prompt_warn_chars"));
  BOOST_OUTCOME_TRY(r.prompt_limit_source, f.optional<std::string>("prompt_limit_source"));
  // Read independently of "video": `is_video` looks at this text alone, while `derive_video` and
  // `video_body` look at the object, so a video row needs both.
  BOOST_OUTCOME_TRY(r.media, f.optional<std::string>("media"));
  BOOST_OUTCOME_TRY(r.video, f.optional<caps::VideoCaps>("video"));
  BOOST_OUTCOME_TRY(r.ref_token, f.optional<std::string>("ref_token"));
  BOOST_OUTCOME_TRY(r.quality, f.optional<std::string>("quality"));
  return r;
}

}  // namespace quorvella_base::json
