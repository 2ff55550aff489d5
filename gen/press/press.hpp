#pragma once
// The names the program and the generation service both derive from a press's intent, without
// asking each other: how many jobs it has, each job's intent and run id, and the press's batch.
// Stored rows and the service depend on these forms; they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gen/models/settings.hpp"
#include "gen/routes/routes.hpp"

namespace quorvella_gen::press {

// At least 1: one per video; for pictures one per picture only on a Magnific route that can't
// ask for several in one request, otherwise one request makes them all.
std::uint32_t jobs(const models::GenSettings& settings, const std::optional<routes::Route>& route);

// Job 0 is the press intent itself; job n is the intent, "#" and n.
std::string job_intent(std::string_view intent, std::uint32_t n);

// "run_" and the first 32 hexadecimal digits of BLAKE3("run:" + intent).
std::string run_id(std::string_view intent);

// "batch_" and the first 16 hexadecimal digits of BLAKE3(intent); always of the press intent.
std::string batch_id(std::string_view intent);

}  // namespace quorvella_gen::press
