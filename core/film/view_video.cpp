// Watching one video: the frames the model asks for, by moments, by marks or evenly spaced,
// cut out of the file in one job and shown with their numbers and timecodes.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/film/args.hpp"
#include "core/film/film.hpp"
#include "core/film/queued.hpp"
#include "core/film/video/frames.hpp"
#include "core/film/video/grab.hpp"
#include "core/repo/videos.hpp"

namespace quorvella_core::film {

namespace json = boost::json;

namespace {

// Caps the evenly spaced count as well as the final selection, whichever way the frames were
// chosen.
constexpr std::size_t most_frames = 8;
constexpr std::int64_t default_frames = 4;

struct Selected {
  std::int64_t frame;
  std::string suffix;  // "" or " in Mark {k}"
};

json::value text_block(std::string text) { return json::object{{"text", std::move(text)}, {"type", "text"}}; }

json::value image_block(std::string data) {
  return json::object{{"data", std::move(data)}, {"mimeType", "image/jpeg"}, {"type", "image"}};
}

// `frames` when it is a non-negative integer (one past the signed range counts as many), else
// the default.
std::int64_t frames_asked(const json::value& a) {
  const json::value* v = args::arg(a, "frames");
  if (v && v->is_uint64()) return std::numeric_limits<std::int64_t>::max();
  const std::optional<std::int64_t> n = args::integer(a, "frames");
  // Text or -2 gives the default of 4. A 0 passes through and is raised to 1 by the clamp in
  // view_video.
  return n && *n >= 0 ? *n : default_frames;
}

}  // namespace

// Reads the row in a queued job, picks frame numbers, then cuts those frames in a single call. A
// non-empty times list wins over marks, and marks over even spacing.
boost::asio::awaitable<Result<json::value>> Film::view_video(std::string project, json::value a) const {
  const std::optional<std::string> id = args::text(a, "video_id");
  if (!id) co_return Error::rejected("pass video_id (see list_videos)");

  // The row, and whether its poster is here, read off the caller's thread.
  struct Found {
    models::Video video;
    bool poster_here = false;
  };
  auto read = [&]() -> Result<Found> {
    BOOST_OUTCOME_TRY(auto v, repo::videos::get_video(db(), project, *id));
    // With an error code the check returns false instead of throwing, so a poster that can't be
    // looked up is simply left out.
    std::error_code ec;
    const bool here = v.poster_path && std::filesystem::is_regular_file(*v.poster_path, ec);
    return Found{std::move(v), here};
  };
  Result<Found> found = co_await queued(reads_, read);
  if (!found) co_return std::move(found).error();
  // A reference into found, which must stay alive and unmoved until the end.
  const models::Video& v = found.value().video;

  const std::int64_t count = video::frame_count(v);
  const std::int64_t last = count - 1;
  // A denominator of 0 or less counts as 1, so the divisions below are never by zero.
  const std::int64_t den = v.fps_den < 2 ? 1 : v.fps_den;

  std::vector<Selected> selected;
  bool moments = false;
  const json::value* times = args::arg(a, "times");
  if (times && times->is_array() && !times->get_array().empty()) {
    // Set when the caller chose the moments by times or marks; the poster is then left out.
    moments = true;
    for (const json::value& t : times->get_array()) {
      if (!t.is_number()) continue;
      // Rounds down to the frame on screen at that time: 1.5 s at 24 fps is frame 36, and 1 s at
      // 30000/1001 is 29.97, so frame 29.
      const double at = std::floor(t.to_number<double>() * static_cast<double>(v.fps_num) / static_cast<double>(den));
      // Times outside the video move to its nearest end: -1 gives frame 0, and a time past the end
      // gives the last frame.
      const double clamped = std::clamp(at, 0.0, static_cast<double>(last));
      selected.push_back({static_cast<std::int64_t>(clamped), ""});
    }
  } else if (args::flag(a, "marks") == true) {
    moments = true;
    if (v.marks.empty()) co_return Error::rejected(fmt::format("v{} has no marks", v.seq));
    std::size_t k = 0;
    for (const auto& m : v.marks) {
      const std::string suffix = fmt::format(" in Mark {}", ++k);
      selected.push_back({m.in_frame, suffix});
      // The middle frame, rounded down: a mark from 10 to 21 gives frames 10, 15 and 21.
      selected.push_back({(m.in_frame + m.out_frame) / 2, suffix});
      selected.push_back({m.out_frame, suffix});
    }
  } else {
    const std::int64_t n = std::clamp<std::int64_t>(frames_asked(a), 1, most_frames);
    if (n == 1) {
      selected.push_back({last / 2, ""});
    } else {
      // Spreads n frames from first to last, both included; n is at least 2 here, so the divisor
      // isn't zero. With last 99 and n 4 the frames are 0, 33, 66, 99. A video of three frames
      // gives 0, 0, 1, 2, and the repeat is dropped below.
      for (std::int64_t i = 0; i < n; ++i) selected.push_back({i * last / (n - 1), ""});
    }
  }
  // Neighbours only: the first of a run of one frame stays.
  selected.erase(std::unique(selected.begin(), selected.end(),
                             [](const Selected& x, const Selected& y) { return x.frame == y.frame; }),
                 selected.end());
  // Counted after repeats are dropped: two marks give at most 6 frames and pass, while three marks
  // of distinct frames give 9 and are refused.
  if (selected.size() > most_frames)
    co_return Error::rejected(fmt::format("at most {} frames per call; ask for fewer times or marks", most_frames));

  json::array content;
  content.push_back(text_block(fmt::format(
      "v{} (video_id {}): {:.1f}s, {} frames at {:.3f} fps, {}\u00d7{}, {}.", v.seq, v.id,
      static_cast<double>(v.duration_ms) / 1000.0, count, static_cast<double>(v.fps_num) / static_cast<double>(den),
      v.w, v.h, v.has_audio ? "with sound" : "no sound")));

  // poster_here is true only when poster_path has a value, which is what allows the dereference
  // below.
  if (!moments && found.value().poster_here) {
    Result<std::string> poster = co_await blobs::assistant_jpeg_b64_off(pool(), *v.poster_path);
    if (!poster) co_return std::move(poster).error();
    content.push_back(text_block("Poster (its first frame):"));
    content.push_back(image_block(std::move(poster).value()));
  }

  if (!selected.empty()) {
    std::vector<double> at;
    at.reserve(selected.size());
    for (const Selected& s : selected) at.push_back(video::frame_time(v, s.frame));
    Result<std::vector<std::string>> pictures = co_await video::frames_b64(pool(), v.path, std::move(at));
    if (!pictures) co_return std::move(pictures).error();
    // Pictures are matched to frames by position, and the smaller size keeps the loop inside both
    // lists if fewer pictures come back.
    const std::size_t shown = std::min(selected.size(), pictures.value().size());
    for (std::size_t i = 0; i < shown; ++i) {
      const Selected& s = selected[i];
      content.push_back(text_block(fmt::format("Frame {} ({}){}", s.frame, video::tc(v, s.frame), s.suffix)));
      content.push_back(image_block(std::move(pictures.value()[i])));
    }
  }

  json::object out;
  out.emplace("content", std::move(content));
  out.emplace("kind", "blocks");
  co_return out;
}

namespace {

// Changes A to Z only and leaves other bytes alone, so a name keeps its length in bytes and
// accented letters must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Accepts a name as it is written in prompts: " @Mia · Coat" is cut down to "Mia". The variant
// part is ignored, and the first asset in list order that matches is returned.
Result<repo::assets::AssetView> Film::find_asset(std::string_view project, std::string_view name) const {
  std::string_view text = quorvella_base::unicode::trim(name);
  while (text.starts_with('@')) text.remove_prefix(1);
  text = text.substr(0, text.find("\u00b7"));
  // Trimmed a second time because cutting at the dot can leave a space, as in "Mia ".
  text = quorvella_base::unicode::trim(text);
  BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(db_, project));
  for (auto& asset : assets) {
    const std::string_view n = asset.name;
    // Sizes are compared first because std::equal reads as many bytes from text as n has.
    const bool same = n.size() == text.size() && std::equal(n.begin(), n.end(), text.begin(), [](char x, char y) {
                        return ascii_lower(x) == ascii_lower(y);
                      });
    if (same) return std::move(asset);
  }
  return Error::rejected(fmt::format("No asset called {}; see list_assets", text));
}

}  // namespace quorvella_core::film
