#include <boost/asio/awaitable.hpp>

#include "core/runs/runner.hpp"

namespace quorvella_core::runs {

// Submitting, polling and collecting come with the fal requests they make; until then a task
// started for a run ends at once and leaves the run as it stands.
boost::asio::awaitable<void> Runner::drive(Runner, std::string) { co_return; }
boost::asio::awaitable<void> Runner::poll(Runner, std::string) { co_return; }
boost::asio::awaitable<void> Runner::collect(Runner, std::string) { co_return; }

}  // namespace quorvella_core::runs
