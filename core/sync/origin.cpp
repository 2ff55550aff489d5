#include "core/sync/origin.hpp"

namespace quorvella_core::sync {

namespace detail {
std::optional<Origin>& thread_origin() {
  thread_local std::optional<Origin> slot;
  return slot;
}
}  // namespace detail

std::optional<Origin> current_origin() { return detail::thread_origin(); }

void set_thread_origin(Origin origin) { detail::thread_origin() = origin; }

}  // namespace quorvella_core::sync
