/*
 * Turns fal's status codes, headers and bodies into texts, waits and verdicts. A failed poll
 * answer goes through poll_http_error, which either calls it passing or hands it to
 * describe_rejection, and that takes its detail from fal_detail. The codes entry_text writes into
 * a detail, such as "[code at 2]", are read back by rejection_note, so both must keep to that
 * form. In the same way is_key_refusal relies on the opening words of describe_rejection.
 */
#include "gen/fal/answers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

namespace quorvella_gen::fal {

namespace json = quorvella_base::json;
namespace unicode = quorvella_base::unicode;

namespace {

constexpr std::size_t detail_limit = 400;

// The result is a view into the same text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  // from_chars takes no "+" itself. One is removed, so "+5" gives 5 while "++5" and "-5" give
  // none.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses a partly read text such as "12abc"; a number over 64 bits comes back as
  // an error code.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// One validation entry as a line. A "msg" of "too small", a "loc" of ["body", "image_urls", 2] and
// a "type" of "image_too_small" give "image_urls: too small [image_too_small at 2]". Without a
// "msg" text there is no line.
std::optional<std::string> entry_text(const json::value& entry) {
  const auto* obj = entry.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* msg = obj->if_contains("msg");
  if (msg == nullptr || !msg->is_string()) return std::nullopt;
  std::optional<std::string> field;
  std::optional<std::uint64_t> index;
  if (const auto* loc = obj->if_contains("loc"); loc != nullptr && loc->is_array()) {
    // Later parts overwrite earlier ones, so the innermost field name and the last index remain.
    for (const auto& part : loc->get_array()) {
      if (part.is_string()) field = std::string(part.get_string());
      if (part.is_uint64()) index = part.get_uint64();
      // Boost.JSON parses whole numbers that fit into int64 as int64, so ordinary indexes arrive
      // here and not as uint64.
      if (part.is_int64() && part.get_int64() >= 0) index = static_cast<std::uint64_t>(part.get_int64());
    }
  }
  std::string tag;
  if (const auto* type = obj->if_contains("type"); type != nullptr && type->is_string()) {
    tag = index ? fmt::format(" [{} at {}]", std::string_view(type->get_string()), *index)
                : fmt::format(" [{}]", std::string_view(type->get_string()));
  }
  std::string_view m = msg->get_string();
  return field ? fmt::format("{}: {}{}", *field, m, tag) : fmt::format("{}{}", m, tag);
}

// The subject of a code at `at` (its "[" included) of length `len`.
std::string subject(std::string_view text, std::size_t after) {
  // `after` is the offset just past the code. With " at 2]" there, the index counted from zero
  // becomes "Reference 3".
  std::string_view rest = text.substr(after);
  if (rest.starts_with(" at ")) {
    rest.remove_prefix(4);
    std::string_view number = rest.substr(0, rest.find(']'));
    // The largest value is left out because adding 1 would wrap it to 0.
    if (auto i = whole_number(number); i && *i < std::numeric_limits<std::uint64_t>::max())
      return fmt::format("Reference {}", *i + 1);
  }
  return "A reference";
}

}  // namespace

// `at` moves by whole scalars, so the cut can't split a UTF-8 sequence. The count is tested only
// while text remains, so a text of exactly `n` scalars gets no "…".
std::string truncate(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == n) return std::string(text.substr(0, at)) + "…";
    at += unicode::scalar_at(text, at).length;
  }
  return std::string(text);
}

// Takes the most readable form there is: the trimmed body when it isn't JSON, a "detail" text, the
// joined entries of a "detail" list, else the whole JSON written out.
std::string fal_detail(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return truncate(trim(body), detail_limit);
  const json::value& v = parsed.value();
  if (const auto* obj = v.if_object()) {
    if (const auto* detail = obj->if_contains("detail")) {
      if (detail->is_string()) return truncate(detail->get_string(), detail_limit);
      if (detail->is_array()) {
        std::string joined;
        for (const auto& entry : detail->get_array()) {
          auto text = entry_text(entry);
          if (!text) continue;
          if (!joined.empty()) joined += "; ";
          joined += *text;
        }
        // A list with no readable entry falls through to the whole JSON, so the caller still sees
        // what fal sent.
        if (!joined.empty()) return truncate(joined, detail_limit);
      }
    }
  }
  return truncate(json::write(v), detail_limit);
}

// Entries without a "url" text are skipped, so a position here may differ from the one in
// "images".
std::vector<std::string> output_urls(const json::value& result) {
  std::vector<std::string> out;
  const auto* obj = result.if_object();
  const auto* images = obj != nullptr ? obj->if_contains("images") : nullptr;
  if (images == nullptr || !images->is_array()) return out;
  for (const auto& image : images->get_array()) {
    const auto* o = image.if_object();
    const auto* url = o != nullptr ? o->if_contains("url") : nullptr;
    if (url != nullptr && url->is_string()) out.emplace_back(url->get_string());
  }
  return out;
}

std::optional<std::string> output_video_url(const json::value& result) {
  const auto* obj = result.if_object();
  const auto* video = obj != nullptr ? obj->if_contains("video") : nullptr;
  const auto* o = video != nullptr ? video->if_object() : nullptr;
  const auto* url = o != nullptr ? o->if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return std::string(url->get_string());
}

std::optional<std::chrono::nanoseconds> retry_after(std::string_view value) {
  using std::chrono::nanoseconds;
  std::string_view v = trim(value);
  if (auto seconds = whole_number(v)) {
    // A peer may ask for any number; the wait saturates instead of overflowing.
    constexpr std::uint64_t most = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
    // With 64-bit nanoseconds the most is 9223372036 seconds, so "9223372037" already gives the
    // longest wait.
    if (*seconds > most) return nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  // Signed or digits-only texts are not dates, though curl_getdate might read some as one.
  if (v.empty() || v.starts_with('-') || v.starts_with('+') ||
      v.find_first_not_of("0123456789") == std::string_view::npos)
    return std::nullopt;
  // curl_getdate reads up to a terminating zero, which a view doesn't promise.
  std::string text(v);
  std::time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  auto left = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  if (left <= nanoseconds::zero()) return std::nullopt;
  return std::chrono::duration_cast<nanoseconds>(left);
}

// For 10 s, half is 5 s; a draw of 500000 adds 2.5 s, which gives 7.5 s.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  constexpr std::uint32_t steps = 1'000'000;
  auto x = quorvella_base::uuid_mod(quorvella_base::uuid_v4(), steps);
  auto half = d / 2;
  // half * x / steps without overflow for any duration
  auto spread = std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<long double>(half.count()) * static_cast<long double>(x) / steps));
  return half + spread;
}

bool is_key_refusal(std::string_view text) { return text.starts_with("fal refused the key"); }

bool is_safety_block(std::string_view text) {
  static constexpr std::array<std::string_view, 8> markers = {
      "content policy", "content_policy", "nsfw", "flagged", "moderation", "safety check", "unsafe content",
      "has_nsfw_concepts"};
  // The markers are lower case, so the text has to be lowered before the search.
  std::string lower = quorvella_base::unicode::to_lower(text);
  for (auto m : markers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

// Looks for codes with their "[" but without the "]", since " at 2" may stand between.
// "[image_too_large at 1]" gives "Reference 2 is the wrong size for this model. Use another one."
// A policy violation gets no note, even when other codes are present.
std::optional<std::string> rejection_note(std::string_view text) {
  if (text.find("[content_policy_violation") != std::string_view::npos) return std::nullopt;
  if (text.find("[no_media_generated") != std::string_view::npos)
    return "The model made nothing for this prompt. Try other words.";
  struct Group {
    std::vector<std::string_view> codes;
    std::string_view sentence;
  };
  static const std::array<Group, 3> groups = {{
      {{"face_detection_error"}, "{} has no face the model could find. Use one with a clear face."},
      {{"image_too_small", "image_too_large", "file_too_large"}, "{} is the wrong size for this model. Use another one."},
      {{"image_load_error", "file_download_error", "unsupported_image_format"},
       "{} couldn't be read by the model. Use another one."},
  }};
  // The order of the groups decides, not the order of codes in the text.
  for (const auto& g : groups) {
    for (auto code : g.codes) {
      std::string marked = fmt::format("[{}", code);
      auto at = text.find(marked);
      if (at == std::string_view::npos) continue;
      return fmt::format(fmt::runtime(g.sentence), subject(text, at + marked.size()));
    }
  }
  return std::nullopt;
}

// The whole body is searched for safety markers before the status counts, so a 403 that mentions
// moderation gives the policy sentence and isn't a key refusal.
std::string describe_rejection(std::uint16_t status, std::string_view body) {
  if (is_safety_block(body)) return std::string(content_policy);
  if (status == 401 || status == 403) return fmt::format("fal refused the key ({}): {}", status, fal_detail(body));
  return fmt::format("fal rejected the request ({}): {}", status, fal_detail(body));
}

// 429 and 503 are passing and their body is ignored; 404 or 422 is final.
PollError poll_http_error(std::string_view what, std::uint16_t status, std::string_view body) {
  if (status == 429 || status >= 500) return Passing{fmt::format("fal {} returned {}", what, status)};
  return Final{describe_rejection(status, body)};
}

bool start_deadline_passed(std::uint16_t status, const http::Headers& headers) {
  constexpr std::string_view timeout_type = "x-fal-request-timeout-type";
  if (status != 504) return false;
  for (const auto& [name, value] : headers) {
    // Header names match in any case. The first header of this name settles the answer, and its
    // value must be exactly "user".
    if (!quorvella_base::ascii::equal_nocase(name, timeout_type)) continue;
    bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    return visible && value == "user";
  }
  return false;
}

}  // namespace quorvella_gen::fal
