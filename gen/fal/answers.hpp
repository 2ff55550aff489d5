#pragma once
// Rules for reading fal's answers: error details, result addresses, the wait a refusal asks
// for, the spread of retry waits, and the sentences for refused requests. Pure functions (only
// `jitter` draws a random number and `retry_after` reads the clock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "gen/http/client.hpp"

namespace quorvella_gen::fal {

// The text when it has at most `n` scalar values, else its first `n` followed by "…".
std::string truncate(std::string_view text, std::size_t n);

// The readable detail of a fal error body, at most 400 characters and "…".
std::string fal_detail(std::string_view body);

// The "url" texts of the result's "images", in order.
std::vector<std::string> output_urls(const boost::json::value& result);
// The "url" text inside the result's "video".
std::optional<std::string> output_video_url(const boost::json::value& result);

// The wait a "retry-after" value asks for: whole seconds (saturating at the longest wait a
// duration holds) or the time until an HTTP date; none when it is neither or not ahead.
std::optional<std::chrono::nanoseconds> retry_after(std::string_view value);

// A random wait from half of `d` (included) to `d` (excluded), in millionths of the range.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);

bool is_key_refusal(std::string_view text);
bool is_safety_block(std::string_view text);

// The sentence for fal's known refusal codes in a failure text, if any.
std::optional<std::string> rejection_note(std::string_view text);

std::string describe_rejection(std::uint16_t status, std::string_view body);

// A failed status or result answer: passing (the poll keeps going) or final.
struct Passing {
  std::string text;
  bool operator==(const Passing&) const = default;
};
struct Final {
  std::string text;
  bool operator==(const Final&) const = default;
};
using PollError = std::variant<Passing, Final>;
PollError poll_http_error(std::string_view what, std::uint16_t status, std::string_view body);

// fal gave up waiting for the model to start: 504 with "x-fal-request-timeout-type" "user".
bool start_deadline_passed(std::uint16_t status, const http::Headers& headers);

// The content-policy sentence `describe_rejection` gives for a safety block.
inline constexpr std::string_view content_policy =
    "fal blocked this prompt (content policy). Change the prompt or references and try again";

}  // namespace quorvella_gen::fal
