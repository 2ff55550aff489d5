#pragma once
// What fal's queue, status, result and history answers mean to the runner. Plain records; the
// requests that give them are members of `FalClient`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace quorvella_gen::fal {

// fal's handle of an accepted request, every member as fal's answer gave it.
struct Handle {
  std::string request_id;
  std::string status_url;
  std::string response_url;
  std::string cancel_url;
};

// ---- one submission ----
namespace submitted {
struct Accepted {
  Handle handle;
};
// fal did not take it; it may be sent again. The wait its Retry-After asked for, if readable.
struct RateLimited {
  std::optional<std::chrono::nanoseconds> wait;
};
// 4xx: fal will not take this request.
struct Refused {
  std::string text;
};
// Unknown: fal may have it.
struct Failed {
  std::string text;
};
// Nothing reached fal.
struct NoConnection {
  std::string text;
};
// fal dropped it: the model did not start within the start time-out.
struct StartDeadlinePassed {};
}  // namespace submitted
using Submitted = std::variant<submitted::Accepted, submitted::RateLimited, submitted::Refused, submitted::Failed,
                               submitted::NoConnection, submitted::StartDeadlinePassed>;

// ---- the status and the result of a request at fal ----
namespace polled {
struct Queued {};
struct Running {};
struct Completed {};
// The status address answered 404 or 410.
struct Gone {};
// The result address answered 404 or 410.
struct Expired {};
struct StartDeadlinePassed {};
// Worth asking again: no answer, unreadable JSON, 429 or 5xx.
struct Transient {
  std::string text;
};
// Final: fal's refusal, or its own failure to make the run.
struct Definitive {
  std::string text;
};
struct Made {
  boost::json::value manifest;
};
}  // namespace polled
using Status = std::variant<polled::Queued, polled::Running, polled::Completed, polled::Gone,
                            polled::StartDeadlinePassed, polled::Transient, polled::Definitive>;
using Outcome =
    std::variant<polled::Made, polled::Expired, polled::StartDeadlinePassed, polled::Transient, polled::Definitive>;

// ---- a request found in fal's history ----
namespace history {
struct Made {
  std::string request_id;
  boost::json::value output;
};
struct Running {};
struct Failed {};
struct NotFound {};
}  // namespace history
using InHistory = std::variant<history::Made, history::Running, history::Failed, history::NotFound>;

// What a streamed download wrote.
struct Downloaded {
  std::uint64_t bytes = 0;
  std::string hash;  // BLAKE3, 64 lower-case hexadecimal digits
};

// The largest picture and video accepted, and the text they are named by ("100 MB").
inline constexpr std::uint64_t picture_limit = 104'857'600;
inline constexpr std::uint64_t video_limit = 1'073'741'824;
inline constexpr std::chrono::seconds picture_timeout{120};
inline constexpr std::chrono::seconds video_timeout{1'800};
inline constexpr std::chrono::seconds upload_timeout{120};

}  // namespace quorvella_gen::fal
