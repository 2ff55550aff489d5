/*
 * Answers whether a look at the feed is due, from flags that looked and sync_state set and due
 * only reads.
 */
#include "core/update/schedule.hpp"

namespace quorvella_core::update {

bool Schedule::due(Instant now) const {
  if (waiting) return false;
  if (asked) return true;
  Instant deadline;
  if (!last_look) {
    deadline = started + timing.first_delay;
  } else if (sync_says_update) {
    // The update state outranks a failure: by default the retry comes after 300 seconds, not 900.
    deadline = *last_look + timing.while_update;
  } else if (failed) {
    deadline = *last_look + timing.after_failure;
  } else {
    deadline = *last_look + timing.regular;
  }
  return now >= deadline;
}

void Schedule::looked(Instant when, const LookOutcome& outcome) {
  last_look = when;
  asked = false;
  failed = std::holds_alternative<LookOutcome::Failed>(outcome.v);
  if (const auto* r = std::get_if<LookOutcome::Ready>(&outcome.v)) waiting = r->version;
}

void Schedule::sync_state(bool update) {
  // A repeated true asks nothing more.
  if (update && !sync_says_update) asked = true;
  sync_says_update = update;
}

}  // namespace quorvella_core::update
