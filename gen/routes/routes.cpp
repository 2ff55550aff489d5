/*
 * Answers who makes a run by weighing the policy's switches, choice and pins against the table's
 * routes. choose gathers the routes that pass eligible and takes, prices them with route_estimate
 * and sorts what is left; takes leans on plan for videos. makers and narrow ask about a model
 * before there are settings, through the same eligible, so a change there moves all three. The
 * table and the rows passed in stay as they are: pricing and narrowing work on copies.
 */
#include "gen/routes/routes.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/unicode.hpp"
#include "gen/capabilities/prompts.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/video/mode.hpp"
#include "gen/capabilities/video/prompt.hpp"
#include "gen/routes/routes_json.hpp"

namespace quorvella_gen::routes {

namespace {

namespace unicode = quorvella_base::unicode;

// With no switches at all the table imposes nothing: fal on, Magnific off.
struct Switches {
  bool fal = true;
  bool magnific = false;
  bool on(ProviderId id) const { return id == ProviderId::fal ? fal : magnific; }
};

// A provider missing from the map keeps its default, so {magnific: true} alone leaves both on, and
// {fal: false} alone leaves both off.
Switches switches(const Policy& p) {
  Switches s;
  auto fal = p.providers.find(ProviderId::fal);
  auto magnific = p.providers.find(ProviderId::magnific);
  s.fal = fal == p.providers.end() || fal->second;
  s.magnific = magnific != p.providers.end() && magnific->second;
  return s;
}

bool magnific_only(const Policy& p) {
  Switches s = switches(p);
  return !p.providers.empty() && !s.fal && s.magnific;
}

// A route must be verified to count, and fal never comes through a route here: choose adds it
// directly from the catalogue row.
bool eligible(const Route& r, const ModelRow& row) {
  return r.model == row.id && r.provider != ProviderId::fal && r.verified && !r.disabled;
}

const Route* first_eligible(const std::vector<Route>& routes, const ModelRow& row) {
  for (const Route& r : routes) {
    if (eligible(r, row)) return &r;
  }
  return nullptr;
}

bool is_video(const ModelRow& row, const GenSettings& s) { return s.video.has_value() || row.is_video(); }

// Maps a double to an integer that sorts the same way, so that even NaN has a fixed place and the
// sort in choose keeps a strict order. Negative doubles grow in bits as they fall in value, so
// their lower 63 bits are flipped: -2.0 then lands below -1.0, and -0.0 becomes -1, just below
// 0.0.
std::int64_t total_order(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

template <class Map>
bool has_key(const Map& m, std::string_view key) {
  return m.find(std::string(key)) != m.end();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The smaller limit; a row without one takes the mapping's.
void narrow_prompt(ModelRow& row, const std::optional<std::uint64_t>& limit) {
  if (limit) row.prompt_max_chars = row.prompt_max_chars ? std::min(*row.prompt_max_chars, *limit) : *limit;
}

}  // namespace

std::optional<double> route_estimate(const Route& route, const ModelRow& row, const GenSettings& settings) {
  if (!route.price) return std::nullopt;
  ModelRow priced = row;
  priced.price = *route.price;
  return capabilities::estimate_cost(priced, settings);
}

// The checks run in a fixed order and the first that fails gives the refusal, so a run with
// several problems reports only one.
Plan MagnificVideoSpec::plan(const ModelRow& row, const GenSettings& settings) const {
  if (!settings.video) return std::string("not a video");
  if (!row.video) return std::string("no mode");
  const models::VideoSettings& v = *settings.video;
  std::size_t refs = settings.references.size();
  auto chosen = capabilities::video::choose_mode(row.video->modes, refs > 0, v.start || v.end);
  if (!chosen) return std::string("no mode");
  auto mode = modes.find(std::string(chosen->name));
  if (mode == modes.end()) return fmt::format("no {}", chosen->name);
  const MagnificVideoMode& m = mode->second;
  std::string_view resolution = capabilities::resolution_of(row, settings);
  auto mapped = resolutions.find(std::string(resolution));
  if (mapped == resolutions.end()) return fmt::format("no {}", resolution);
  if (std::find(durations.begin(), durations.end(), v.duration) == durations.end()) {
    return fmt::format("no {} s", v.duration);
  }
  // A mode without an aspect field ignores the aspect, so an unmapped one is no reason to refuse.
  if (m.aspect_field && !has_key(aspects, settings.aspect)) return fmt::format("no {}", settings.aspect);
  if ((v.start && !m.start) || (v.end && !m.end)) return std::string("no Start or End there");
  // A mode that names no references field refuses even one reference, whatever its limit says.
  if (refs > m.max_references || (refs > 0 && !m.references)) {
    return fmt::format("takes {} references at most", m.max_references);
  }
  MagnificVideoPlan p;
  p.create = replace_all(m.create, "{res}", mapped->second);
  // Without a poll endpoint of its own the mode polls the create endpoint, which must already have
  // its resolution filled in.
  p.poll = m.poll ? *m.poll : p.create;
  p.mode = m;
  return p;
}

// A returned text means no, so callers treat a value as a refusal.
std::optional<std::string> takes(const Route& route, const ModelRow& row, const GenSettings& settings) {
  if (is_video(row, settings)) {
    if (!route.magnific_video) return "no video mapping";
    const MagnificVideoSpec& spec = *route.magnific_video;
    // Only the refusal matters here; the endpoints are dropped.
    if (auto plan = spec.plan(row, settings); !plan) return plan.error();
    if (spec.prompt_max_chars &&
        unicode::scalar_count(capabilities::video::video_prompt(row, settings)) > *spec.prompt_max_chars) {
      return "the prompt is too long for it";
    }
    return std::nullopt;
  }
  if (!route.magnific) return "no mapping";
  const MagnificSpec& spec = *route.magnific;
  std::string_view resolution = capabilities::resolution_of(row, settings);
  if (!has_key(spec.resolutions, resolution)) return fmt::format("no {}", resolution);
  if (!has_key(spec.aspects, settings.aspect)) return fmt::format("no {}", settings.aspect);
  if (settings.references.size() > spec.max_references) {
    return fmt::format("takes {} references at most", spec.max_references);
  }
  // Without a count field the count is not limited here: press::jobs then splits the press into
  // one job per picture.
  if (spec.count_field && settings.count > spec.max_count) return fmt::format("makes {} at a time at most", spec.max_count);
  if (spec.prompt_max_chars &&
      unicode::scalar_count(capabilities::resolved_prompt(settings)) > *spec.prompt_max_chars) {
    return "the prompt is too long for it";
  }
  return std::nullopt;
}

std::optional<Pick> RouteTable::choose(const ModelRow& row, const GenSettings& settings) const {
  Switches on = switches(policy);
  auto fal_directly = [&] { return Pick{capabilities::estimate_cost(row, settings), std::nullopt, ProviderId::fal}; };
  // With only fal on, routes, choice and pins are not looked at.
  if (policy.providers.empty() || (on.fal && !on.magnific)) return fal_directly();
  if (!on.fal && on.magnific) {
    // With only Magnific on, the first eligible route decides alone: if it refuses the settings
    // there is no pick, even when a later route would take them.
    const Route* first = first_eligible(routes, row);
    if (first == nullptr || takes(*first, row, settings)) return std::nullopt;
    return Pick{0.0, *first, ProviderId::magnific};
  }

  // From here the switches are both on or both off; both off leaves no candidates and ends in
  // none.
  std::vector<Pick> candidates;
  if (on.fal) candidates.push_back(fal_directly());
  for (const Route& r : routes) {
    if (!eligible(r, row) || !on.on(r.provider) || takes(r, row, settings)) continue;
    auto estimate = route_estimate(r, row, settings);
    // A route with no estimate can't be compared on price, so it is left out even when Magnific is
    // chosen by name.
    if (!estimate) continue;
    candidates.push_back(Pick{estimate, r, r.provider});
  }

  // A named choice wins whatever the price and without same_picture. If that provider has no
  // candidate, the run goes to fal directly.
  if (policy.choice.kind != Choice::Kind::best) {
    ProviderId wanted = policy.choice.kind == Choice::Kind::fal ? ProviderId::fal : ProviderId::magnific;
    for (const Pick& c : candidates) {
      if (c.provider == wanted) return c;
    }
    for (const Pick& c : candidates) {
      if (!c.route) return c;
    }
  }

  // Must come before the pin, so a pin can't bring in a route whose pictures differ. A pin to a
  // provider with no candidate left falls through to the price.
  std::erase_if(candidates, [](const Pick& c) { return c.route && !c.route->same_picture; });
  if (auto pin = policy.pins.find(row.id); pin != policy.pins.end()) {
    for (const Pick& c : candidates) {
      if (c.provider == pin->second) return c;
    }
  }
  // Known estimates come first, then the cheaper, then fal. With fal at 0.04, a route at 0.03 wins
  // and one at 0.04 loses; equal routes of one provider keep their table order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Pick& a, const Pick& b) {
    if (a.estimate.has_value() != b.estimate.has_value()) return a.estimate.has_value();
    if (a.estimate && total_order(*a.estimate) != total_order(*b.estimate)) {
      return total_order(*a.estimate) < total_order(*b.estimate);
    }
    return a.provider < b.provider;
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::vector<ProviderId> RouteTable::makers(const ModelRow& row) const {
  if (policy.providers.empty()) return {ProviderId::fal};
  Switches on = switches(policy);
  std::vector<ProviderId> out;
  if (on.fal) out.push_back(ProviderId::fal);
  if (on.magnific) {
    // While fal is on too, choose drops routes without a price, so they don't count here either;
    // with Magnific alone a price isn't needed.
    bool any = std::any_of(routes.begin(), routes.end(),
                           [&](const Route& r) { return eligible(r, row) && (!on.fal || r.price.has_value()); });
    if (any) out.push_back(ProviderId::magnific);
  }
  return out;
}

bool RouteTable::prices() const { return !magnific_only(policy); }

std::string RouteTable::version() const {
  return quorvella_base::blake3_hex(quorvella_base::json::write(to_json(*this))).substr(0, 16);
}

ModelRow RouteTable::narrow(const ModelRow& row) const {
  ModelRow out = row;
  if (!magnific_only(policy)) return out;
  // The same route that choose will try, so the row offers what that route maps.
  const Route* route = first_eligible(routes, row);
  if (route == nullptr) return out;

  auto keep_keys = [](std::vector<std::string>& list, const auto& map) {
    std::erase_if(list, [&](const std::string& x) { return !has_key(map, x); });
  };
  if (route->magnific) {
    const MagnificSpec& spec = *route->magnific;
    keep_keys(out.resolutions, spec.resolutions);
    keep_keys(out.aspects, spec.aspects);
    out.max_references = std::min(out.max_references, spec.max_references);
    if (spec.count_field) out.max_count = std::min(out.max_count, spec.max_count);
    narrow_prompt(out, spec.prompt_max_chars);
  }
  if (out.video && route->magnific_video) {
    const MagnificVideoSpec& spec = *route->magnific_video;
    capabilities::VideoCaps& caps = *out.video;
    keep_keys(out.resolutions, spec.resolutions);
    std::erase_if(caps.durations, [&](std::uint32_t d) {
      return std::find(spec.durations.begin(), spec.durations.end(), d) == spec.durations.end();
    });
    // A default that was cut away gives way to the first duration left; with none left it stays as
    // it was.
    if (!caps.durations.empty() &&
        std::find(caps.durations.begin(), caps.durations.end(), caps.default_duration) == caps.durations.end()) {
      caps.default_duration = caps.durations.front();
    }
    auto any_mode = [&](auto test) {
      return std::any_of(spec.modes.begin(), spec.modes.end(), [&](const auto& m) { return test(m.second); });
    };
    // Aspects are cut once a single mode takes one; if no mode does, plan never checks them and
    // the row keeps its own.
    if (any_mode([](const MagnificVideoMode& m) { return m.aspect_field.has_value(); })) keep_keys(out.aspects, spec.aspects);
    caps.start = caps.start && any_mode([](const MagnificVideoMode& m) { return m.start.has_value(); });
    caps.end = caps.end && any_mode([](const MagnificVideoMode& m) { return m.end.has_value(); });
    // The row has one limit for all modes, so the most generous counts: modes taking 0, 1 and 4
    // turn a row's 6 into 4. plan still holds each run to its own mode's limit.
    std::uint64_t most = 0;
    for (const auto& [name, m] : spec.modes) most = std::max(most, m.max_references);
    out.max_references = std::min(out.max_references, most);
    narrow_prompt(out, spec.prompt_max_chars);
  }
  // Runs after both cuts, since either can remove the default resolution.
  if (!out.resolutions.empty() &&
      std::find(out.resolutions.begin(), out.resolutions.end(), out.default_resolution) == out.resolutions.end()) {
    out.default_resolution = out.resolutions.front();
  }
  return out;
}

}  // namespace quorvella_gen::routes
