#pragma once
// What the bring-in driver and the jobs it starts share: the back-off after a failed step,
// whether a film still has a run in flight, and running a job on the blocking pool with its
// own clone of the database handle. Include only where coroutines are written: it brings in Asio.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/db/db.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::bring::drive {

// Records one failed try of the film, outside any unit of work: `tries` + 1, `error` when
// given, and `next_try` 2^n seconds from `now` after the n-th failure in a row, at most an hour.
Result<void> back_off(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& error,
                      std::int64_t now);
// `back_off` at the present time.
Result<void> back_off(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& error);
// Whether the film has a generation run in flight.
Result<bool> running(const db::Connection& c, std::string_view project_id);

namespace detail {
// Error::Other with the failed job's own description.
Error job_failed(std::exception_ptr failure);
}  // namespace detail

// Runs `job(db::Db)` (which gives a `Result`) with its own clone of `db` on the pool and awaits
// it; a job that throws or is cancelled gives Error::Other. `job` lives until the await ends.
template <class F>
auto blocking(runtime::BlockingPool& pool, const db::Db& db, F& job)
    -> runtime::asio::awaitable<std::invoke_result_t<F&, const db::Db&>> {
  const db::Db own = db;
  auto run = [&own, &job] { return job(own); };
  co_return co_await store::blocking_or(pool, run, detail::job_failed);
}

}  // namespace quorvella_core::bring::drive
