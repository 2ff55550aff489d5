/*
 * Two helpers for the run tasks: one suspends a coroutine for a while without blocking its thread,
 * the other records a run's status and note and announces it.
 */
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/repo/runs.hpp"
#include "core/runs/on_pool.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::nanoseconds wait) {
  // A zero or negative wait goes straight on, without a timer.
  if (wait.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

void renote(const Runner& runner, std::string_view run_id, std::string_view project_id, models::RunStatus status,
            std::string_view note) {
  auto moved = repo::runs::transition(runner.db(), run_id, status, std::string(note), std::nullopt);
  if (!moved) spdlog::error("run {}: {}", run_id, moved.error());
  // Sent even if the write failed.
  runner.notify(run_id, project_id);
}

}  // namespace quorvella_core::runs
