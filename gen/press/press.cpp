/*
 * Pure functions of the settings, the route and the intent text, so equal input gives equal names
 * wherever they run.
 */
#include "gen/press/press.hpp"

#include <fmt/format.h>

#include "base/blake3.hpp"

namespace quorvella_gen::press {

std::uint32_t jobs(const models::GenSettings& settings, const std::optional<routes::Route>& route) {
  const std::uint32_t count = settings.count;
  if (settings.video) return count > 1 ? count : 1;
  // Needs a known route: without one, a picture count of 4 still gives one job.
  const bool one_per_picture = count >= 2 && route && route->magnific && !route->magnific->count_field;
  return one_per_picture ? count : 1;
}

std::string job_intent(std::string_view intent, std::uint32_t n) {
  if (n == 0) return std::string(intent);
  return fmt::format("{}#{}", intent, n);
}

std::string run_id(std::string_view intent) {
  // The prefix keeps this digest apart from the batch's.
  const std::string hex = quorvella_base::blake3_hex(fmt::format("run:{}", intent));
  return "run_" + hex.substr(0, 32);
}

std::string batch_id(std::string_view intent) {
  return "batch_" + quorvella_base::blake3_hex(intent).substr(0, 16);
}

}  // namespace quorvella_gen::press
