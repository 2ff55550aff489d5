/*
 * Writes the routing table to JSON and reads it back, each type building on the ones it holds. The
 * written form is also what RouteTable::version hashes, so adding, dropping or renaming a key in a
 * writer changes the fingerprint of a table whose contents are the same. Reading stops at the
 * first field that fails and returns that error, so a half-filled table never comes out.
 */
#include "gen/routes/routes_json.hpp"

#include "gen/capabilities/model_row_json.hpp"

namespace quorvella_gen::routes {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// None leaves the key out altogether instead of writing null.
template <class T>
void put_if(object& o, std::string_view key, const std::optional<T>& x) {
  if (x) o[key] = *x;
}

// std::map hands over its keys sorted, so the order in which a table was filled doesn't show in
// the result.
template <class T>
value map_to_json(const std::map<std::string, T>& m) {
  object o;
  for (const auto& [key, x] : m) {
    if constexpr (std::is_same_v<T, MagnificVideoMode>) {
      o[key] = to_json(x);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      // A null must keep its key: takes and narrow ask only whether a resolution is present, so
      // dropping it would make the resolution unsupported after a round trip.
      o[key] = x ? value(*x) : value(nullptr);
    } else {
      o[key] = x;
    }
  }
  return o;
}

}  // namespace

value to_json(const MagnificSpec& s) {
  object o;
  o["create"] = s.create;
  put_if(o, "create_edit", s.create_edit);
  put_if(o, "poll", s.poll);
  o["aspect_field"] = s.aspect_field;
  o["aspects"] = map_to_json(s.aspects);
  put_if(o, "resolution_field", s.resolution_field);
  o["resolutions"] = map_to_json(s.resolutions);
  put_if(o, "count_field", s.count_field);
  // Written even without a count field, because the reader requires it.
  o["max_count"] = s.max_count;
  o["references_field"] = s.references_field;
  o["reference_shape"] = s.reference_shape == ReferenceShape::urls ? "urls" : "image_objects";
  o["max_references"] = s.max_references;
  put_if(o, "prompt_max_chars", s.prompt_max_chars);
  // An empty object is left out, and the reader's default brings it back as empty.
  if (!s.fixed.empty()) o["fixed"] = s.fixed;
  return o;
}

value to_json(const MagnificVideoMode& m) {
  object o;
  o["create"] = m.create;
  put_if(o, "poll", m.poll);
  put_if(o, "aspect_field", m.aspect_field);
  put_if(o, "start", m.start);
  put_if(o, "end", m.end);
  put_if(o, "references", m.references);
  // Written even when 0, though the reader would fill in 0 for a missing key.
  o["max_references"] = m.max_references;
  return o;
}

value to_json(const MagnificVideoSpec& s) {
  object o;
  o["modes"] = map_to_json(s.modes);
  o["resolutions"] = map_to_json(s.resolutions);
  o["durations"] = array(s.durations.begin(), s.durations.end());
  o["duration_as_string"] = s.duration_as_string;
  o["aspects"] = map_to_json(s.aspects);
  put_if(o, "sound_field", s.sound_field);
  if (!s.sound_off_also.empty()) o["sound_off_also"] = s.sound_off_also;
  put_if(o, "prompt_max_chars", s.prompt_max_chars);
  return o;
}

value to_json(const Route& r) {
  object o;
  o["model"] = r.model;
  o["provider"] = provider::to_string(r.provider);
  o["verified"] = r.verified;
  o["same_picture"] = r.same_picture;
  // Written only when true; a missing key reads as false, so an enabled route carries no trace of
  // the switch.
  if (r.disabled) o["disabled"] = true;
  if (r.magnific) o["magnific"] = to_json(*r.magnific);
  if (r.magnific_video) o["magnific_video"] = to_json(*r.magnific_video);
  // Unlike the other optional fields, a missing price is written as null, so the key is there in
  // every route.
  o["price"] = r.price ? capabilities::to_json(*r.price) : value(nullptr);
  o["price_source"] = r.price_source;
  o["source"] = r.source;
  return o;
}

value to_json(const Policy& p) {
  object o;
  object providers;
  // Only providers present in the map are written. A missing one must stay missing, since an empty
  // map means that the table imposes nothing, while a map with entries puts the switches in force.
  for (const auto& [id, on] : p.providers) providers[provider::to_string(id)] = on;
  o["providers"] = std::move(providers);
  object pins;
  for (const auto& [model, id] : p.pins) pins[model] = provider::to_string(id);
  o["pins"] = std::move(pins);
  o["choice"] = p.choice.spelling();
  return o;
}

value to_json(const RouteTable& t) {
  object o;
  array routes;
  routes.reserve(t.routes.size());
  for (const Route& r : t.routes) routes.push_back(to_json(r));
  // The array keeps the table's order, which decides which route is tried first; swapping two
  // routes therefore also changes the version.
  o["routes"] = std::move(routes);
  o["policy"] = to_json(t.policy);
  return o;
}

}  // namespace quorvella_gen::routes

namespace quorvella_base::json {

namespace routes = quorvella_gen::routes;
using quorvella_gen::provider::ProviderId;

namespace {

// A JSON object carried as it is ("fixed", "sound_off_also").
struct AnyObject {
  boost::json::object o;
};

// Provider switches: the keys must name providers too.
struct Switches {
  std::map<ProviderId, bool> m;
};

}  // namespace

template <>
struct Decode<AnyObject> {
  static Read<AnyObject> read(const value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    return AnyObject{v.get_object()};
  }
};

template <>
struct Decode<Switches> {
  static Read<Switches> read(const value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    Switches out;
    for (const auto& kv : v.get_object()) {
      // The key is wrapped as a JSON value so that the provider reader checks it; one unknown name
      // fails the whole policy.
      BOOST_OUTCOME_TRY(auto id, decode<ProviderId>(value(kv.key())));
      BOOST_OUTCOME_TRY(auto on, decode<bool>(kv.value()));
      out.m[id] = on;
    }
    return out;
  }
};

Read<routes::ReferenceShape> Decode<routes::ReferenceShape>::read(const value& v) {
  // The cast needs the spellings in the enum's order: "urls" is 0 and "image_objects" is 1.
  BOOST_OUTCOME_TRY(auto i, read_variant(v, {"urls", "image_objects"}));
  return static_cast<routes::ReferenceShape>(i);
}

Read<routes::MagnificSpec> Decode<routes::MagnificSpec>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "MagnificSpec", 14));
  routes::MagnificSpec r;
  BOOST_OUTCOME_TRY(r.create, f.required<std::string>("create"));
  BOOST_OUTCOME_TRY(r.create_edit, f.optional<std::string>("create_edit"));
  BOOST_OUTCOME_TRY(r.poll, f.optional<std::string>("poll"));
  BOOST_OUTCOME_TRY(r.aspect_field, f.required<std::string>("aspect_field"));
  // The extra parentheses keep the comma in the map type from splitting the macro's argument.
  BOOST_OUTCOME_TRY(r.aspects, (f.required<std::map<std::string, std::string>>("aspects")));
  BOOST_OUTCOME_TRY(r.resolution_field, f.optional<std::string>("resolution_field"));
  // The values are optional so that a resolution written as null is read back as a key without a
  // value.
  BOOST_OUTCOME_TRY(r.resolutions, (f.required<std::map<std::string, std::optional<std::string>>>("resolutions")));
  BOOST_OUTCOME_TRY(r.count_field, f.optional<std::string>("count_field"));
  BOOST_OUTCOME_TRY(r.max_count, f.required<std::uint32_t>("max_count"));
  BOOST_OUTCOME_TRY(r.references_field, f.required<std::string>("references_field"));
  BOOST_OUTCOME_TRY(r.reference_shape, f.required<routes::ReferenceShape>("reference_shape"));
  BOOST_OUTCOME_TRY(r.max_references, f.required<std::uint64_t>("max_references"));
  BOOST_OUTCOME_TRY(r.prompt_max_chars, f.optional<std::uint64_t>("prompt_max_chars"));
  BOOST_OUTCOME_TRY(auto fixed, f.defaulted<AnyObject>("fixed", {}));
  // The wrapper is needed only for reading; the spec holds the bare object.
  r.fixed = std::move(fixed.o);
  return r;
}

// Only the create endpoint is required. A mode with nothing else polls where it creates and takes
// no Start, End or references.
Read<routes::MagnificVideoMode> Decode<routes::MagnificVideoMode>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "MagnificVideoMode", 1, 7));
  routes::MagnificVideoMode r;
  BOOST_OUTCOME_TRY(r.create, f.required<std::string>("create"));
  BOOST_OUTCOME_TRY(r.poll, f.optional<std::string>("poll"));
  BOOST_OUTCOME_TRY(r.aspect_field, f.optional<std::string>("aspect_field"));
  BOOST_OUTCOME_TRY(r.start, f.optional<std::string>("start"));
  BOOST_OUTCOME_TRY(r.end, f.optional<std::string>("end"));
  BOOST_OUTCOME_TRY(r.references, f.optional<std::string>("references"));
  BOOST_OUTCOME_TRY(r.max_references, f.defaulted<std::uint64_t>("max_references", 0));
  return r;
}

Read<routes::MagnificVideoSpec> Decode<routes::MagnificVideoSpec>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "MagnificVideoSpec", 5, 8));
  routes::MagnificVideoSpec r;
  // Mode names are not checked here; a name that choose_mode never gives is simply not found by
  // plan.
  BOOST_OUTCOME_TRY(r.modes, (f.required<std::map<std::string, routes::MagnificVideoMode>>("modes")));
  BOOST_OUTCOME_TRY(r.resolutions, (f.required<std::map<std::string, std::string>>("resolutions")));
  BOOST_OUTCOME_TRY(r.durations, f.required<std::vector<std::uint32_t>>("durations"));
  BOOST_OUTCOME_TRY(r.duration_as_string, f.required<bool>("duration_as_string"));
  BOOST_OUTCOME_TRY(r.aspects, (f.required<std::map<std::string, std::string>>("aspects")));
  BOOST_OUTCOME_TRY(r.sound_field, f.optional<std::string>("sound_field"));
  BOOST_OUTCOME_TRY(auto off, f.defaulted<AnyObject>("sound_off_also", {}));
  r.sound_off_also = std::move(off.o);
  BOOST_OUTCOME_TRY(r.prompt_max_chars, f.optional<std::uint64_t>("prompt_max_chars"));
  return r;
}

// Only the model and the provider are required. A route that doesn't say it is verified reads as
// unverified and is never eligible, so leaving the key out keeps it out of use.
Read<routes::Route> Decode<routes::Route>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Route", 2, 10));
  routes::Route r;
  BOOST_OUTCOME_TRY(r.model, f.required<std::string>("model"));
  BOOST_OUTCOME_TRY(r.provider, f.required<ProviderId>("provider"));
  BOOST_OUTCOME_TRY(r.verified, f.defaulted<bool>("verified", false));
  BOOST_OUTCOME_TRY(r.same_picture, f.defaulted<bool>("same_picture", false));
  BOOST_OUTCOME_TRY(r.disabled, f.defaulted<bool>("disabled", false));
  // Neither mapping is required: a route without the one a run needs still loads, and takes
  // refuses that run with a text.
  BOOST_OUTCOME_TRY(r.magnific, f.optional<routes::MagnificSpec>("magnific"));
  BOOST_OUTCOME_TRY(r.magnific_video, f.optional<routes::MagnificVideoSpec>("magnific_video"));
  BOOST_OUTCOME_TRY(r.price, f.optional<quorvella_gen::capabilities::Price>("price"));
  BOOST_OUTCOME_TRY(r.price_source, f.defaulted<std::string>("price_source", {}));
  BOOST_OUTCOME_TRY(r.source, f.defaulted<std::string>("source", {}));
  return r;
}

// Each key may be missing. An empty object gives no switches, no pins and the choice "best", under
// which choose sends every run to fal directly.
Read<routes::Policy> Decode<routes::Policy>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Policy", 0, 3));
  routes::Policy r;
  BOOST_OUTCOME_TRY(auto providers, f.defaulted<Switches>("providers", {}));
  r.providers = std::move(providers.m);
  // The pinned providers are checked by their reader, but the model names are taken as they are; a
  // pin for an unknown model has no effect.
  BOOST_OUTCOME_TRY(r.pins, (f.defaulted<std::map<std::string, ProviderId>>("pins", {})));
  BOOST_OUTCOME_TRY(r.choice, f.defaulted<quorvella_gen::provider::Choice>("choice", {}));
  return r;
}

// Both keys are required, so a table that imposes nothing still has to carry a policy, if only an
// empty one.
Read<routes::RouteTable> Decode<routes::RouteTable>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "RouteTable", 2));
  routes::RouteTable r;
  BOOST_OUTCOME_TRY(r.routes, f.required<std::vector<routes::Route>>("routes"));
  BOOST_OUTCOME_TRY(r.policy, f.required<routes::Policy>("policy"));
  return r;
}

}  // namespace quorvella_base::json
