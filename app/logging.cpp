#include "app/logging.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorvella_app {

void init_logging() {
  std::shared_ptr<spdlog::logger> logger;
  if (std::getenv("NO_COLOR") != nullptr) {
    logger = spdlog::stdout_logger_mt("quorvella");
  } else {
    logger = spdlog::stdout_color_mt("quorvella");
  }
  spdlog::level::level_enum level = spdlog::level::info;
  if (const char* filter = std::getenv("QUORVELLA_LOG")) {
    level = spdlog::level::from_str(filter);
    // from_str answers "off" for a name it does not know; keep the default then.
    if (level == spdlog::level::off && std::string_view(filter) != "off") level = spdlog::level::info;
  }
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace quorvella_app
