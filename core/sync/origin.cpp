/*
 * Keeps the three label slots as thread-local variables and finds the current label by trying them
 * in turn, so reading or setting one needs no lock.
 */
#include "core/sync/origin.hpp"

#include "core/common/ids.hpp"

namespace quorvella_core::sync {

namespace detail {
std::optional<Origin>& forced_slot() {
  thread_local std::optional<Origin> slot;
  return slot;
}

std::optional<Origin>& task_slot() {
  thread_local std::optional<Origin> slot;
  return slot;
}

std::optional<Origin>& thread_origin() {
  thread_local std::optional<Origin> slot;
  return slot;
}
}  // namespace detail

std::optional<Origin> current_origin() {
  if (auto forced = detail::forced_slot()) return forced;
  if (auto task = detail::task_slot()) return task;
  // With no slot filled the answer is empty; no default label is put in here.
  return detail::thread_origin();
}

void set_thread_origin(Origin origin) { detail::thread_origin() = origin; }

std::string new_mutation_id() { return common::new_id("mut"); }

}  // namespace quorvella_core::sync
