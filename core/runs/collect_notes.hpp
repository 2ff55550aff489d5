#pragma once
// The note of a video run whose collection failed, by what stopped it.

#include <string>

#include "core/error/error.hpp"

namespace quorvella_core::runs {

// "The disk is full" for a full disk, else the note that a retry brings the video in at no cost.
std::string video_failure_note(const Error& e);

}  // namespace quorvella_core::runs
