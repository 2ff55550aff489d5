#pragma once
// The sentences a run's note holds when the runner must recognise them again later, and the
// sentence shown for a failure at fal or before a run reached it.

#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::runs::notes {

// The drive task had begun the submit: fal may have the request.
inline constexpr std::string_view starting = "Starting";
inline constexpr std::string_view sending = "Sending to fal";
// Cancelled while being sent; the last character is U+2026.
inline constexpr std::string_view making_sure = "Cancelled. Making sure it didn't start\u2026";
inline constexpr std::string_view may_be_charged = "Cancelled. It may still be charged.";
inline constexpr std::string_view never_charged = "Cancelled before it started. Nothing was charged.";
inline constexpr std::string_view paused = "Paused: add your key in Settings.";
inline constexpr std::string_view checking = "Checking";
inline constexpr std::string_view key_refused = "Your key was refused. Check it in Settings.";
inline constexpr std::string_view didnt_work = "Didn't work. Nothing was made; try again.";

}  // namespace quorvella_core::runs::notes

namespace quorvella_core::runs {

// The person's sentence for a failure fal reported, from its detail.
std::string failure_note(std::string_view detail);

// A run that failed before it reached fal.
struct Unsent {
  std::string note;    // the person's sentence: a refusal's own, else the generic one
  std::string detail;  // the error as displayed

  static Unsent from(const Error& e);
};

}  // namespace quorvella_core::runs
