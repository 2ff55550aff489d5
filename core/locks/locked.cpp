/*
 * Logs the recovery outside the header, so the `Locked` template needs no spdlog.
 */
#include "core/locks/locked.hpp"

#include <spdlog/spdlog.h>

namespace quorvella_core::locks::detail {

void log_recovered() { spdlog::error("a lock was held by code that panicked; carrying on with its data"); }

}  // namespace quorvella_core::locks::detail
