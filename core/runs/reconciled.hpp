#pragma once
// What reconciling a run with fal's request history found.

#include <string_view>

namespace quorvella_core::runs {

enum class Reconciled {
  made,           // fal made it; the run collects its results
  still_running,  // fal has it and is still making it
  never_made,     // it never reached fal and can't start any more; the run failed
  cant_tell,      // not a run to reconcile, or no clear answer; nothing changed
};

// "made", "still_running", "never_made", "cant_tell".
std::string_view text(Reconciled r);

}  // namespace quorvella_core::runs
