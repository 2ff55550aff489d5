/*
 * Works out picture sizes and run costs from a model row's rules and prices. `size_for` turns a
 * long edge and a ratio into sides in steps of 16, and when the rule refuses that size it tries
 * one scaled candidate per bound. `estimate_cost` calls it for prices that depend on area and
 * hands video runs to `video_estimate`, which prices by the second. A failed lookup or size ends
 * in no estimate, not in an error, while `size_for` itself reports why it failed.
 */
#include "gen/capabilities/sizes.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gen/capabilities/video/mode.hpp"

namespace quorvella_gen::capabilities {

namespace {

// A side of 16 × max(1, n) pixels, or none when it leaves 32 bits (or n is not a number).
std::optional<std::uint32_t> side(double n) {
  // This has to come first: std::max(1.0, NaN) returns 1.0, so a NaN would pass as a 16-pixel
  // side.
  if (std::isnan(n)) return std::nullopt;
  double px = 16.0 * std::max(1.0, n);
  if (!(px <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) return std::nullopt;
  return static_cast<std::uint32_t>(px);
}

// Widened before multiplying, because the product of two 32-bit sides can need 64 bits.
std::uint64_t area(Size s) { return static_cast<std::uint64_t>(s.width) * s.height; }

// With `all_bounds` both the side and the pixel bounds must hold; without it one of the two groups
// is enough. Bounds are inclusive.
bool fits(const SizeRule& rule, Size s) {
  bool sides_apply = rule.min_side || rule.max_side;
  bool pixels_apply = rule.min_pixels || rule.max_pixels;
  std::uint32_t shorter = std::min(s.width, s.height);
  std::uint32_t longer = std::max(s.width, s.height);
  bool sides = (!rule.min_side || shorter >= *rule.min_side) && (!rule.max_side || longer <= *rule.max_side);
  bool pixels = (!rule.min_pixels || area(s) >= *rule.min_pixels) && (!rule.max_pixels || area(s) <= *rule.max_pixels);
  // A group without bounds counts as met, so it must be left out here; otherwise the "or" would
  // let every size through.
  if (sides_apply && pixels_apply) return rule.all_bounds ? sides && pixels : sides || pixels;
  if (sides_apply) return sides;
  if (pixels_apply) return pixels;
  return true;
}

// A finite decimal number greater than zero.
std::optional<double> aspect_part(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be consumed, so "9:1", left over from "16:9:1", is refused, as is "9 "
  // with its trailing space.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which would spoil the divisions in `size_for`.
  if (!std::isfinite(d) || !(d > 0)) return std::nullopt;
  return d;
}

std::optional<double> rounded(double total) {
  if (!(total > 0)) return std::nullopt;
  return std::round(total * 10000.0) / 10000.0;
}

std::uint64_t refs_of(const models::GenSettings& settings) { return settings.references.size(); }

}  // namespace

std::string_view resolution_of(const ModelRow& row, const models::GenSettings& settings) {
  return settings.resolution ? std::string_view(*settings.resolution) : std::string_view(row.default_resolution);
}

Result<Size> size_for(const ModelRow& row, std::string_view resolution, std::string_view aspect) {
  // A row without a rule is an `other` error; choices the person can change are `rejected`.
  if (!row.size) return Error::other(fmt::format("{} has no size rule", row.id));
  const SizeRule& rule = *row.size;
  auto edge = rule.long_edge.find(std::string(resolution));
  if (edge == rule.long_edge.end()) return Error::rejected(fmt::format("{} doesn't offer {}", row.label, resolution));

  auto bad = [&] { return Error::rejected(fmt::format("bad aspect {}", aspect)); };
  std::size_t colon = aspect.find(':');
  if (colon == std::string_view::npos) return bad();
  auto a = aspect_part(aspect.substr(0, colon));
  auto b = aspect_part(aspect.substr(colon + 1));
  if (!a || !b) return bad();

  double e = edge->second;
  // The larger part of the ratio gets the full edge. With an edge of 1024, "3:2" gives 1024 by
  // 682.67, and 682.67 / 16 rounds to 43 steps, so the height is 688.
  double w = *a >= *b ? e : *a * e / *b;
  double h = *a >= *b ? *b * e / *a : e;
  // The long side is the long edge, so the first size always fits in 32 bits but for a long
  // edge within 8 pixels of the limit.
  auto fw = side(std::round(w / 16));
  auto fh = side(std::round(h / 16));
  auto unavailable = [&] {
    return Error::rejected(fmt::format("{} isn't available on {} at {}", aspect, row.label, resolution));
  };
  if (!fw || !fh) return unavailable();
  Size first{*fw, *fh};
  if (fits(rule, first)) return first;

  // Factors come from the unrounded sides, so the rounding of the first size doesn't carry over
  // into the candidates.
  std::vector<double> factors;
  if (rule.min_side) factors.push_back(*rule.min_side / std::min(w, h));
  if (rule.max_side) factors.push_back(*rule.max_side / std::max(w, h));
  if (rule.min_pixels) factors.push_back(std::sqrt(static_cast<double>(*rule.min_pixels) / (w * h)));
  if (rule.max_pixels) factors.push_back(std::sqrt(static_cast<double>(*rule.max_pixels) / (w * h)));

  std::optional<Size> best;
  std::uint64_t best_gap = 0;
  for (double g : factors) {
    // Growing rounds up and shrinking rounds down, so snapping to 16 doesn't undo the bound just
    // met. For 1024 by 576 and a `max_side` of 1000, the factor 0.9765625 gives 62.5 and 35.16
    // steps, hence 992 by 560.
    auto r = [&](double x) { return g >= 1 ? std::ceil(x) : std::floor(x); };
    auto cw = side(r(g * w / 16));
    auto ch = side(r(g * h / 16));
    if (!cw || !ch) continue;
    Size c{*cw, *ch};
    // Scaling to meet one bound can break another, so the candidate goes through the full rule
    // again.
    if (!fits(rule, c)) continue;
    std::uint64_t gap = area(c) > area(first) ? area(c) - area(first) : area(first) - area(c);
    // On equal gaps the earlier factor wins.
    if (!best || gap < best_gap) {
      best = c;
      best_gap = gap;
    }
  }
  if (!best) return unavailable();
  return *best;
}

std::optional<double> estimate_cost(const ModelRow& row, const models::GenSettings& settings) {
  if (settings.video || row.is_video()) return video::video_estimate(row, settings);
  const Price& price = row.price;
  std::string_view resolution = resolution_of(row, settings);
  std::uint64_t refs = refs_of(settings);

  double f = 0;
  // The first price kind that is set decides. The two that need a size give none for the aspect
  // "auto", which has no colon for `size_for` to split at.
  if (price.per_image) {
    auto it = price.per_image->find(std::string(resolution));
    if (it == price.per_image->end()) return std::nullopt;
    f = it->second;
  } else if (price.per_image_by_area) {
    auto size = size_for(row, resolution, settings.aspect);
    if (!size) return std::nullopt;
    const AreaPrice* tier = nullptr;
    // The first tier that covers the area is taken, so tiers must be listed from small to large.
    for (const AreaPrice& t : *price.per_image_by_area) {
      if (t.max_pixels >= area(size.value())) {
        tier = &t;
        break;
      }
    }
    if (tier == nullptr) return std::nullopt;
    f = tier->price;
  } else if (price.per_megapixel) {
    auto size = size_for(row, resolution, settings.aspect);
    if (!size) return std::nullopt;
    // Started megapixels count in full: 1376 by 768 is 1,056,768 pixels and is priced as 2.
    double mp = std::ceil(static_cast<double>(area(size.value())) / 1'000'000.0);
    f = *price.per_megapixel * (mp + price.input_megapixels_per_reference * static_cast<double>(refs));
  } else {
    return std::nullopt;
  }

  std::uint64_t charged = refs;
  // The comparison keeps the unsigned subtraction from wrapping. With 2 free, 5 references charge
  // 3 and 1 charges none.
  if (price.free_references) charged = refs > *price.free_references ? refs - *price.free_references : 0;
  double charge = price.per_reference ? *price.per_reference * static_cast<double>(charged) : 0;
  // Reference charges are multiplied by the count too: (0.04 + 3 × 0.01) × 2 = 0.14.
  return rounded((f + charge) * settings.count);
}

namespace video {

std::optional<double> video_estimate(const ModelRow& row, const models::GenSettings& settings) {
  if (!settings.video) return std::nullopt;
  const models::VideoSettings& v = *settings.video;
  if (!row.price.per_second) return std::nullopt;
  auto entry = row.price.per_second->find(std::string(resolution_of(row, settings)));
  if (entry == row.price.per_second->end()) return std::nullopt;
  const PerSecond& p = entry->second;

  double rate = p.base;
  bool refs = !settings.references.empty();
  // When no mode fits, the base rate stays, so settings that `validate` would refuse can still
  // show a price.
  auto mode = row.video ? choose_mode(row.video->modes, refs, v.start || v.end) : std::nullopt;
  if (mode) {
    const VideoEndpoint& m = *mode->endpoint;
    bool with_refs = refs && m.references.has_value();
    bool with_sound = m.audio.kind == Audio::Kind::always || (m.audio.kind == Audio::Kind::flag && v.sound);
    if (with_refs && with_sound) {
      // Rates missing from the row fall back step by step, with the reference rate ahead of the
      // sound rate.
      rate = p.refs_sound ? *p.refs_sound : p.refs ? *p.refs : p.sound ? *p.sound : p.base;
    } else if (with_refs) {
      rate = p.refs.value_or(p.base);
    } else if (with_sound) {
      rate = p.sound.value_or(p.base);
    }
  }
  return rounded(rate * v.duration * settings.count);
}

}  // namespace video

}  // namespace quorvella_gen::capabilities
