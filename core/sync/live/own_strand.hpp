#pragma once
// The live tasks race their waits with `||`. The group behind it cancels the sides that lost
// right away, on the thread where the winner finished, while a loser may at that moment be
// finishing on another of the run-time's threads and freeing the very handler being called. So
// each task runs on a strand of its own, whatever executor it was started on.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::sync::live {

// Runs `task` on a new strand of the awaiting coroutine's executor and waits for it.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace quorvella_core::sync::live
