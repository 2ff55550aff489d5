/*
 * Checks settings against a model row and returns the endpoint to call. `validate` refuses a blank
 * prompt, then the row's kind, not the settings, selects the picture or the video check. Both run
 * from general limits to particular ones and stop at the first failure, so the order of the checks
 * decides which sentence the person reads. The video check takes its mode from `choose_mode`, as
 * the cost estimate does, so price and endpoint rest on the same choice.
 */
#include "gen/capabilities/validate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/video/mode.hpp"

namespace quorvella_gen::capabilities {

namespace {

namespace unicode = quorvella_base::unicode;

// Steps by whole scalars, so white space of several bytes is recognised too. Empty text counts as
// blank.
bool blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto s = unicode::scalar_at(text, at);
    if (!unicode::is_white_space(s.code)) return false;
    at += s.length;
  }
  return true;
}

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// `format_string` ties the text to its argument types, so a mismatch fails at compile time and not
// while a refusal is being worded.
template <class... Args>
Error refuse(fmt::format_string<Args...> text, Args&&... args) {
  return Error::rejected(fmt::format(text, std::forward<Args>(args)...));
}

// Too long a prompt, by Unicode scalar values; a prompt of exactly the limit passes.
std::optional<Error> too_long(const ModelRow& row, std::string_view prompt) {
  if (!row.prompt_max_chars) return std::nullopt;
  // Counted in scalars, not bytes: a precomposed "é" is one, though it takes two bytes in UTF-8.
  std::size_t n = unicode::scalar_count(prompt);
  if (n <= *row.prompt_max_chars) return std::nullopt;
  return refuse("{} reads up to {} characters; this prompt has {}", row.label, *row.prompt_max_chars, n);
}

Result<std::string> validate_picture(const ModelRow& row, const models::GenSettings& s) {
  const std::string& label = row.label;
  if (s.video) return refuse("{} makes images, not videos", label);
  if (auto e = too_long(row, s.prompt)) return *e;
  // Zero is tested on its own because it would pass the upper limit.
  if (s.count == 0 || s.count > row.max_count) {
    if (row.max_count == 1) return refuse("{} makes one image per run", label);
    return refuse("{} makes 1-{} images per run", label, row.max_count);
  }
  std::uint64_t refs = s.references.size();
  if (refs > row.max_references) {
    return refuse("{} takes at most {} references; this run has {}", label, row.max_references, refs);
  }
  std::string_view resolution = resolution_of(row, s);
  if (!listed(row.resolutions, resolution)) {
    return refuse("{} doesn't offer {}; it offers {}", label, resolution, fmt::join(row.resolutions, ", "));
  }
  // "auto" is settled before the aspect list and the size rule, since it has no ratio to check. It
  // passes only with a reference on a row that allows it, and then the edit endpoint is certain.
  if (s.aspect == "auto") {
    if (refs >= 1 && row.auto_aspect_on_edit) return row.edit_endpoint;
    return refuse("auto aspect needs a reference on {}; pick a ratio", label);
  }
  if (!listed(row.aspects, s.aspect)) {
    return refuse("{} doesn't offer {}; it offers {}", label, s.aspect, fmt::join(row.aspects, ", "));
  }
  if (row.size) {
    // The size itself is dropped; the call only finds out whether one exists, and its error is
    // passed on as worded there.
    if (auto size = size_for(row, resolution, s.aspect); !size) return std::move(size).error();
  }
  return refs >= 1 ? row.edit_endpoint : row.endpoint;
}

Result<std::string> validate_video(const ModelRow& row, const models::GenSettings& s) {
  const std::string& label = row.label;
  if (!s.video) return refuse("{} makes videos; make it from the Video tab", label);
  // A video row without video rules is a fault of the row, not of the person's choices, hence
  // `other`.
  if (!row.video) return Error::other(fmt::format("{} has no video rules", row.id));
  const VideoCaps& caps = *row.video;
  const models::VideoSettings& v = *s.video;
  if (auto e = too_long(row, s.prompt)) return *e;
  if (s.count == 0 || s.count > row.max_count) return refuse("{} makes 1-{} videos at a time", label, row.max_count);
  std::string_view resolution = resolution_of(row, s);
  if (!listed(row.resolutions, resolution)) {
    return refuse("{} doesn't offer {}; it offers {}", label, resolution, fmt::join(row.resolutions, ", "));
  }
  if (std::find(caps.durations.begin(), caps.durations.end(), v.duration) == caps.durations.end()) {
    // The sentence shows the first and last entries as a range, so it reads correctly when
    // durations are listed in ascending order. An empty list has no front or back to read, so 0 is
    // used.
    std::uint32_t first = caps.durations.empty() ? 0 : caps.durations.front();
    std::uint32_t last = caps.durations.empty() ? 0 : caps.durations.back();
    return refuse("{} makes videos {}-{} seconds long", label, first, last);
  }
  // A length the model offers can still be too long for one resolution. With a limit of 8, 8
  // seconds pass and 10 are refused; a resolution without an entry has no extra limit.
  if (auto limit = caps.max_duration_by_resolution.find(std::string(resolution));
      limit != caps.max_duration_by_resolution.end() && v.duration > limit->second) {
    return refuse("{} makes {} videos up to {} seconds long", label, resolution, limit->second);
  }
  std::uint64_t refs = s.references.size();
  if (refs > row.max_references) {
    return refuse("{} takes at most {} references; this has {}", label, row.max_references, refs);
  }

  bool start = v.start.has_value();
  bool end = v.end.has_value();
  auto chosen = video::choose_mode(caps.modes, refs >= 1, start || end);
  if (!chosen) {
    // The reason follows the order in which `choose_mode` decides: references first, then neither
    // references nor frames, and what remains is frames alone.
    if (refs >= 1) return refuse("{} takes no references", label);
    if (!start && !end) return Error::rejected("Add a Start or a reference");
    return refuse("{} takes no Start or End", label);
  }
  const VideoEndpoint& mode = *chosen->endpoint;
  // `choose_mode` sees Start and End as one flag, so the chosen mode may take only one of them;
  // each is checked by itself here.
  if (start && !mode.start) {
    if (refs >= 1 && caps.start) return refuse("{} takes a Start or references, not both", label);
    return refuse("{} takes no Start", label);
  }
  if (end && !mode.end) {
    if (refs >= 1 && caps.end) return refuse("{} takes an End or references, not both", label);
    return refuse("{} takes no End", label);
  }
  // A missing Start is explained by what was added instead, and an End is named before references
  // when both are there.
  if (!start && mode.start_required) {
    if (end) return Error::rejected("Add a Start to use an End");
    if (refs >= 1) return Error::rejected("Add a Start to use references");
    return Error::rejected("Add a Start");
  }
  // Where frames share the reference limit, 3 references with a Start and an End make 5 and fail a
  // limit of 4, though the 3 alone passed above.
  std::uint64_t total = refs + (start ? 1 : 0) + (end ? 1 : 0);
  if (mode.frames_count_as_references && total > row.max_references) {
    return refuse("{} takes at most {} pictures, Start and End included; this has {}", label, row.max_references,
                  total);
  }
  // The aspect is checked only without a Start and only for modes that take one.
  if (!start && mode.aspect && !listed(mode.aspects, s.aspect)) {
    std::vector<std::string_view> shown;
    for (const std::string& a : mode.aspects) {
      // "auto" and "adaptive" are accepted when listed, but the sentence names only the other
      // choices.
      if (a != "auto" && a != "adaptive") shown.push_back(a);
    }
    return refuse("{} doesn't offer {}; it offers {}", label, s.aspect, fmt::join(shown, ", "));
  }
  return mode.endpoint;
}

}  // namespace

Result<std::string> validate(const ModelRow& row, const models::GenSettings& settings) {
  if (blank(settings.prompt)) return Error::rejected("the prompt is empty");
  return row.is_video() ? validate_video(row, settings) : validate_picture(row, settings);
}

}  // namespace quorvella_gen::capabilities
