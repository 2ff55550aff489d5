#pragma once
// A single-value channel: it keeps the latest value with a running version, and rings its bell
// when the value is replaced by a different one (or when told to ring anyway). One task reads it:
// it remembers the version it saw and asks whether the channel moved on since.

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync/live/bell.hpp"

namespace quorvella_core::sync::film {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  // Stores `v`; the reader is woken when it differs from the value held, or when `always`.
  void set(T v, bool always = false) {
    {
      std::lock_guard lock(mutex_);
      if (!always && v == value_) return;
      value_ = std::move(v);
      ++version_;
    }
    bell_.notify();
  }

  // The value and its version.
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  T value() const { return get().first; }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Rings after every change; a ring may be stale, so readers compare versions.
  const live::Bell& bell() const { return bell_; }

  // Until the version differs from `seen`.
  boost::asio::awaitable<void> changed(std::uint64_t seen) const {
    for (;;) {
      bell_.try_take();
      if (version() != seen) co_return;
      co_await bell_.wait();
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  live::Bell bell_;
};

}  // namespace quorvella_core::sync::film
