/*
 * Parses the model text built into the program and answers questions about it: by id, by picture
 * or video, or as merged lists of aspects and resolutions. Text goes through strict parsing,
 * decoding and then `derive_video`, which fills the values that depend on a row's modes. Nothing
 * is cached: each query parses the whole text again, so a loop is cheaper with one kept result.
 */
#include "gen/capabilities/catalogue.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <spdlog/spdlog.h>

#include "gen/capabilities/model_row_json.hpp"

namespace quorvella_gen::capabilities {

namespace detail {
extern const std::string_view models_json;
}  // namespace detail

namespace {

namespace json = quorvella_base::json;

// Start, end, sound and the reference rule are overwritten whatever the text said, while the
// endpoints are filled only when empty.
void derive_video(ModelRow& row) {
  if (!row.video) return;
  VideoCaps& caps = *row.video;
  const VideoModes& m = caps.modes;
  auto modes = m.all();
  auto any = [&](auto test) {
    return std::any_of(modes.begin(), modes.end(), [&](auto& x) { return test(*x.endpoint); });
  };
  caps.start = any([](const VideoEndpoint& e) { return e.start.has_value(); });
  caps.end = any([](const VideoEndpoint& e) { return e.end.has_value(); });
  // Sound that is always on doesn't count, since there is nothing to switch.
  caps.sound = any([](const VideoEndpoint& e) { return e.audio.kind == Audio::Kind::flag; });
  // A reference mode decides alone; without one, a Start is needed only if the i2v mode takes
  // references and requires it.
  if (m.r2v) {
    caps.references_need_start = m.r2v->start_required;
  } else {
    caps.references_need_start = m.i2v && m.i2v->references && m.i2v->start_required;
  }
  if (row.endpoint.empty() && !modes.empty()) row.endpoint = modes.front().endpoint->endpoint;
  // With t2v and i2v present, `endpoint` falls to t2v above and this one to i2v; the last branch
  // is reached only when t2v is the sole mode.
  if (row.edit_endpoint.empty()) {
    if (m.i2v) {
      row.edit_endpoint = m.i2v->endpoint;
    } else if (m.r2v) {
      row.edit_endpoint = m.r2v->endpoint;
    } else if (!modes.empty()) {
      row.edit_endpoint = modes.front().endpoint->endpoint;
    }
  }
}

// Read anew on every use; every answer is the caller's own copy.
std::vector<ModelRow> catalogue() {
  auto read = read_catalogue(detail::models_json);
  if (!read) {
    spdlog::critical("models.json is valid: {}", read.error().message);
    std::abort();
  }
  return std::move(read).value();
}

// The number of a resolution without its trailing "K"s; 0 when it is not a number.
double resolution_key(std::string_view text) {
  while (!text.empty() && text.back() == 'K') text.remove_suffix(1);
  // from_chars refuses a leading plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  // The whole text must be a number: "0.5K" gives 0.5, while "720p" stops at the p and gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return d;
}

// The total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::int64_t total_order(double d) {
  // Negative doubles grow in magnitude as their bits grow, so the lower 63 bits are flipped: -0
  // becomes -1, just below +0 at 0. A plain < would break the sort's ordering rule on NaN.
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

std::vector<ModelRow> rows_where(bool video) {
  std::vector<ModelRow> out;
  for (const ModelRow& row : catalogue()) {
    if (row.is_video() == video) out.push_back(row);
  }
  return out;
}

}  // namespace

std::vector<VideoModes::Mode> VideoModes::all() const {
  std::vector<Mode> out;
  if (t2v) out.push_back({"t2v", &*t2v});
  if (i2v) out.push_back({"i2v", &*i2v});
  if (r2v) out.push_back({"r2v", &*r2v});
  return out;
}

quorvella_base::Outcome<std::vector<ModelRow>, quorvella_base::JsonError> read_catalogue(std::string_view text) {
  BOOST_OUTCOME_TRY(auto v, json::parse_strict(text));
  BOOST_OUTCOME_TRY(auto rows, json::decode<std::vector<ModelRow>>(v));
  for (ModelRow& row : rows) derive_video(row);
  return rows;
}

std::vector<ModelRow> models() { return catalogue(); }

Result<ModelRow> model(std::string_view id) {
  for (const ModelRow& row : catalogue()) {
    if (row.id == id) return row;
  }
  return Error::rejected("unknown model " + std::string(id));
}

std::vector<ModelRow> image_models() { return rows_where(false); }

std::vector<ModelRow> video_models() { return rows_where(true); }

std::vector<std::string> all_aspects() {
  std::vector<std::string> out;
  for (const ModelRow& row : rows_where(false)) {
    for (const std::string& a : row.aspects) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  out.emplace_back("auto");
  return out;
}

std::vector<std::string> all_resolutions() {
  std::vector<std::string> out;
  for (const ModelRow& row : rows_where(false)) out.insert(out.end(), row.resolutions.begin(), row.resolutions.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return total_order(resolution_key(a)) < total_order(resolution_key(b));
  });
  // unique drops only neighbouring repeats, hence the sort first: 1K, 2K, 1K becomes 1K, 1K, 2K
  // and then 1K, 2K.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvella_gen::capabilities
