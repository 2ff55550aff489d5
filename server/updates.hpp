#pragma once
// The update feed's stand-in: GET /v1/updates/demo/latest.json answers the feed placed in the
// server's folder as "updates/latest.json", or 204 while there is none; GET
// /v1/updates/demo/{name} answers the file "updates/{name}" (an archive) or 404. No token needed.

#include <filesystem>
#include <optional>

#include "server/server.hpp"

namespace quorvella_server::updates {

std::optional<Knob> answer(const std::filesystem::path& folder, const Recorded& r);

}  // namespace quorvella_server::updates
