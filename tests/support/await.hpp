#pragma once
// Runs coroutines to their end on an executor and hands back their values, for tests and
// benchmarks. The value travels in an optional, so results without a default value work.

#include <future>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvella_test {

template <class T>
std::future<std::optional<T>> start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  return boost::asio::co_spawn(ex, wrapped(std::move(task)), boost::asio::use_future);
}

template <class T>
T await(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return std::move(*start(ex, std::move(task)).get());
}

}  // namespace quorvella_test
