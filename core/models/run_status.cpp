/*
 * Keeps the texts of the statuses and the table of moves between them. `text` and `parse` use the
 * same array, so each undoes the other.
 */
#include "core/models/run_status.hpp"

#include <algorithm>
#include <initializer_list>

namespace quorvella_core::models {

namespace {
// Indexed by the enum's value: `Collecting` is 4 and so is "collecting". A new status needs its
// text at the same place.
constexpr std::array<std::string_view, 10> texts = {
    "awaiting_confirm", "submitting", "queued", "running", "collecting",
    "collect_failed",   "done",       "failed", "unknown", "cancelled",
};
}  // namespace

Result<RunStatus> RunStatus::parse(std::string_view text) {
  for (Value v : all) {
    if (texts[v] == text) return RunStatus(v);
  }
  return Error::invalid_state("unknown run status " + std::string(text));
}

std::string_view RunStatus::text() const { return texts[v_]; }

bool RunStatus::can_move_to(RunStatus to) const {
  auto one_of = [&](std::initializer_list<Value> allowed) {
    return std::find(allowed.begin(), allowed.end(), to.v_) != allowed.end();
  };
  switch (v_) {
    case AwaitingConfirm: return one_of({Submitting, Cancelled});
    case Submitting: return one_of({Queued, Failed, Unknown, Cancelled});
    case Queued: return one_of({Running, Collecting, Failed, Unknown, Cancelled});
    case Running: return one_of({Collecting, Failed, Unknown, Cancelled});
    case Collecting: return one_of({CollectFailed, Done, Failed});
    // A failed collection can be tried again or end as done, but not become `Failed`.
    case CollectFailed: return one_of({Collecting, Done});
    case Done:
    case Failed: return false;
    case Unknown: return one_of({Queued, Collecting, Failed});
    // Unlike `Done` and `Failed`, a cancelled run is not final: its results may still be
    // collected.
    case Cancelled: return one_of({Collecting});
  }
  // Reached only if `v_` holds none of the named values.
  return false;
}

}  // namespace quorvella_core::models
