#pragma once
// The generation service's routing table: every route of every model and the studio's policy,
// and the pure questions asked of it (who makes a run, at what estimate, which providers can
// make a model, whether prices are shown, the table's fingerprint, a row narrowed to its route).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/errors.hpp"
#include "gen/capabilities/model_row.hpp"
#include "gen/models/settings.hpp"
#include "gen/provider/provider.hpp"

namespace quorvella_gen::routes {

using capabilities::ModelRow;
using capabilities::Price;
using models::GenSettings;
using provider::Choice;
using provider::ProviderId;

// How Magnific takes reference pictures; carried, not used.
enum class ReferenceShape { urls, image_objects };

// How Magnific takes picture runs of a model. Only the keys of `aspects` and `resolutions`,
// the limits and `count_field`'s presence are used; the rest is carried for the service.
struct MagnificSpec {
  std::string create;
  std::optional<std::string> create_edit;
  std::optional<std::string> poll;
  std::string aspect_field;
  std::map<std::string, std::string> aspects;
  std::optional<std::string> resolution_field;
  std::map<std::string, std::optional<std::string>> resolutions;
  std::optional<std::string> count_field;
  std::uint32_t max_count = 0;  // only with `count_field`
  std::string references_field;
  ReferenceShape reference_shape = ReferenceShape::urls;
  std::uint64_t max_references = 0;
  std::optional<std::uint64_t> prompt_max_chars;
  boost::json::object fixed;

  bool operator==(const MagnificSpec&) const = default;
};

struct MagnificVideoMode {
  std::string create;  // "{res}" stands for the mapped resolution
  std::optional<std::string> poll;
  std::optional<std::string> aspect_field;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> references;
  std::uint64_t max_references = 0;

  bool operator==(const MagnificVideoMode&) const = default;
};

// What `MagnificVideoSpec::plan` gives: the endpoints and the mode.
struct MagnificVideoPlan {
  std::string create;
  std::string poll;
  MagnificVideoMode mode;
};

// A plan, or a short refusal text.
using Plan = quorvella_base::Outcome<MagnificVideoPlan, std::string>;

struct MagnificVideoSpec {
  std::map<std::string, MagnificVideoMode> modes;  // by "t2v", "i2v", "r2v"
  std::map<std::string, std::string> resolutions;
  std::vector<std::uint32_t> durations;
  bool duration_as_string = false;
  std::map<std::string, std::string> aspects;
  std::optional<std::string> sound_field;
  boost::json::object sound_off_also;
  std::optional<std::uint64_t> prompt_max_chars;

  // The mode chosen as the catalogue chooses it, checked against this mapping.
  Plan plan(const ModelRow& row, const GenSettings& settings) const;

  bool operator==(const MagnificVideoSpec&) const = default;
};

struct Route {
  std::string model;
  ProviderId provider = ProviderId::fal;  // "fal" routes are never candidates
  bool verified = false;
  bool same_picture = false;  // only these compete under "best"
  bool disabled = false;
  std::optional<MagnificSpec> magnific;
  std::optional<MagnificVideoSpec> magnific_video;
  std::optional<Price> price;
  std::string price_source;
  std::string source;

  bool operator==(const Route&) const = default;
};

struct Policy {
  std::map<ProviderId, bool> providers;  // empty: the table imposes nothing
  std::map<std::string, ProviderId> pins;
  Choice choice;

  bool operator==(const Policy&) const = default;
};

// Who makes a run: a route, or fal directly with the catalogue row when `route` is none.
struct Pick {
  std::optional<double> estimate;  // USD
  std::optional<Route> route;
  ProviderId provider = ProviderId::fal;

  bool operator==(const Pick&) const = default;
};

struct RouteTable {
  std::vector<Route> routes;  // order matters: first match wins
  Policy policy;

  // None when nothing allowed can make the run.
  std::optional<Pick> choose(const ModelRow& row, const GenSettings& settings) const;
  // The providers that can make the model, fal first.
  std::vector<ProviderId> makers(const ModelRow& row) const;
  // False only when everything goes to Magnific, whose picks are estimated at 0.
  bool prices() const;
  // 16 hexadecimal digits of the BLAKE3 digest of the written table.
  std::string version() const;
  // A copy of the row cut down to what its route offers when everything goes to Magnific.
  ModelRow narrow(const ModelRow& row) const;

  bool operator==(const RouteTable&) const = default;
};

// None when the route can take the settings, else why not.
std::optional<std::string> takes(const Route& route, const ModelRow& row, const GenSettings& settings);

// The catalogue's estimate with the route's price in place of the row's; none without a price.
std::optional<double> route_estimate(const Route& route, const ModelRow& row, const GenSettings& settings);

}  // namespace quorvella_gen::routes
