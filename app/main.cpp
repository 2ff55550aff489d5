#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/version.hpp"

int main() {
  quorvella_app::init_logging();
  spdlog::info("Quorvella {}", quorvella_app::version);
  return 0;
}
