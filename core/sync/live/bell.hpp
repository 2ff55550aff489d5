#pragma once
// A one-permit wake-up that coroutines await without holding a thread: a ring while nobody
// waits is kept as one stored wake-up, further rings before it is taken are absorbed. A wait
// cancelled (a `||` that another side won) takes nothing. Copies share the permit.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace quorvella_core::sync::live {

class Bell {
 public:
  Bell();

  // Safe from any thread.
  void notify() const;
  bool try_take() const;
  // Until a permit is there, taking it.
  boost::asio::awaitable<void> wait() const;
  // Until a permit is there, leaving it for `try_take`: a side of a `||` that lost takes nothing.
  boost::asio::awaitable<void> ready() const;

 private:
  boost::asio::awaitable<void> until(bool take) const;

  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::sync::live
