#pragma once
// The runner's waits and limits. The defaults are the shipped values; tests shorten them.

#include <chrono>
#include <vector>

namespace quorvella_core::runs {

struct Timing {
  using ms = std::chrono::milliseconds;
  // Waits between attempts to submit a run while fal rate-limits the key.
  std::vector<ms> submit_waits{ms(1'000), ms(2'000), ms(4'000), ms(8'000), ms(16'000), ms(30'000)};
  ms submit_wait_max{30'000};  // no wait between submissions is longer, whatever fal asks
  ms poll_wait{1'000};       // first wait between status polls
  ms poll_wait_max{5'000};   // longest wait between status polls
  ms answer_limit{180'000};  // how long polls may keep failing before the run is given up
  ms queue_limit{1'800'000};  // longest wait in fal's queue; also fal's start time-out
  ms cancel_check{30'000};   // how long a cancelled request may stay queued before it never started
  ms save_pause{200};        // first pause between attempts to save fal's handle
};

}  // namespace quorvella_core::runs
