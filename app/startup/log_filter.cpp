/*
 * Cuts the filter at its commas and looks each piece up by its exact name, giving up at the first
 * unknown one.
 */
#include "app/startup/log_filter.hpp"

#include <array>
#include <optional>
#include <utility>

namespace quorvella_app::startup {

namespace {

std::optional<spdlog::level::level_enum> level_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 5> levels{{
      {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},
      {"info", spdlog::level::info},
      {"debug", spdlog::level::debug},
      {"trace", spdlog::level::trace},
  }};
  for (const auto& [text, level] : levels) {
    if (text == name) return level;
  }
  return std::nullopt;
}

}  // namespace

spdlog::level::level_enum log_level(const char* filter) {
  if (filter == nullptr) return spdlog::level::info;
  std::string_view rest(filter);
  std::optional<spdlog::level::level_enum> chosen;
  // For "warn,debug" the first pass takes "warn" and the second, finding no comma, ends with
  // debug. "warn," leaves an empty last piece, which matches no name and gives info, as an empty
  // filter does.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const auto level = level_of(rest.substr(0, comma));
    if (!level) return spdlog::level::info;
    chosen = level;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return *chosen;
}

}  // namespace quorvella_app::startup
