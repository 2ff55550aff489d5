#pragma once
// A bounded broadcast ring. Every receiver gets its own copy of every value sent after it
// subscribed, in send order. Sending never waits for receivers: the ring keeps the last
// `capacity` values and a new one overwrites the oldest; a receiver that fell further behind is
// told how many it missed and goes on with the oldest value still held. When every sender is
// gone, receivers read what is left and are then told the channel is closed.
//
// Locking: senders take the channel's lock for a moment and the one slot they write; receivers
// take only the slot they read, and the channel's lock only when they find nothing new. Values
// are shared between receivers and copied out of the slot after its lock is released.
//
// Receivers wait on a thread (`recv`) or through a `detail::Waker` that a waiting wrapper arms
// (core/hub/async_receiver.hpp wakes coroutines).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quorvella_core::hub {

// The receiver fell behind; `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// Every sender is gone and nothing is left to read.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {

// Wakes one waiting receiver. `wake` runs with the channel's lock held, so it must not call
// back into the channel; it runs at most once per arming.
class Waker {
 public:
  virtual void wake() noexcept = 0;

 protected:
  Waker() = default;
  ~Waker() = default;

 private:
  template <class T>
  friend class Channel;
  bool armed_ = false;  // guarded by the channel's lock
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)), slots_(capacity_) {}

  void send(T value) {
    if (receivers_.load(std::memory_order_relaxed) == 0) return;
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> old;  // freed after the locks are gone
    std::lock_guard lock(mutex_);
    if (receivers_.load(std::memory_order_relaxed) == 0) return;
    Slot& slot = slots_[tail_ % capacity_];
    {
      std::lock_guard slot_lock(slot.mutex);
      old = std::exchange(slot.value, std::move(item));
      slot.pos = tail_;
    }
    ++tail_;
    published_.store(tail_, std::memory_order_release);
    wake_all();
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    receivers_.fetch_add(1, std::memory_order_relaxed);
    return tail_;
  }

  void unsubscribe(Waker* armed) {
    std::lock_guard lock(mutex_);
    disarm(armed);
    receivers_.fetch_sub(1, std::memory_order_relaxed);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      closed_.store(true, std::memory_order_release);
      wake_all();
    }
  }

  std::size_t receivers() const { return receivers_.load(std::memory_order_relaxed); }

  // The value at `next`, a report of lost values (moving `next` to the oldest one held), or
  // `Closed`; nothing when `next` is not sent yet, after arming `waker` when one is given.
  std::optional<Received<T>> read(std::uint64_t& next, Waker* waker, Waker*& armed) {
    for (;;) {
      Slot& slot = slots_[next % capacity_];
      std::shared_ptr<const T> item;
      {
        std::lock_guard slot_lock(slot.mutex);
        if (slot.value && slot.pos == next) item = slot.value;
      }
      if (item) {
        ++next;
        return Received<T>(std::in_place_index<0>, *item);
      }
      // Nothing new and nothing to arm: no need to hold up the senders.
      if (waker == nullptr && published_.load(std::memory_order_acquire) <= next &&
          !closed_.load(std::memory_order_acquire)) {
        return std::nullopt;
      }
      std::lock_guard lock(mutex_);
      const std::uint64_t oldest = tail_ > capacity_ ? tail_ - capacity_ : 0;
      if (next < oldest) {
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return Received<T>(Lagged{missed});
      }
      if (next < tail_) continue;  // written since we looked
      if (closed_.load(std::memory_order_relaxed)) return Received<T>(Closed{});
      if (waker != nullptr) {
        if (armed != waker) disarm(armed);
        if (!waker->armed_) {
          waker->armed_ = true;
          waiters_.push_back(waker);
        }
        armed = waker;
      }
      return std::nullopt;
    }
  }

  void disarm_locked(Waker* armed) {
    std::lock_guard lock(mutex_);
    disarm(armed);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::uint64_t pos = 0;
    std::shared_ptr<const T> value;
  };

  void wake_all() {
    for (Waker* w : waiters_) {
      w->armed_ = false;
      w->wake();
    }
    waiters_.clear();
  }

  void disarm(Waker* w) {
    if (w == nullptr || !w->armed_) return;
    w->armed_ = false;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

  const std::size_t capacity_;
  std::vector<Slot> slots_;
  std::mutex mutex_;  // guards everything below and every waker's `armed_`
  std::uint64_t tail_ = 0;
  std::size_t senders_ = 1;
  std::vector<Waker*> waiters_;
  // Changed under `mutex_`, also read without it.
  std::atomic<std::uint64_t> published_ = 0;  // `tail_` once its slot is written
  std::atomic<bool> closed_ = false;
  std::atomic<std::size_t> receivers_ = 0;
};

// Wakes a thread blocked in `Receiver::recv`. It belongs to the receiver, whose end takes the
// channel's lock, so it outlives any `wake` in progress.
class ThreadWaker final : public Waker {
 public:
  void wake() noexcept override {
    fired_.store(1, std::memory_order_release);
    fired_.notify_one();
  }
  void wait() {
    fired_.wait(0, std::memory_order_acquire);
    fired_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> fired_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies are cheap and send into the same channel; the channel closes when the
// last copy is gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity) : ch_(std::make_shared<detail::Channel<T>>(capacity)) {}
  Sender(const Sender& o) : ch_(o.ch_) {
    if (ch_) ch_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() {
    if (ch_) ch_->drop_sender();
  }

  // Never blocks and never fails; without receivers the value is dropped.
  void send(T value) const { ch_->send(std::move(value)); }

  // A receiver of every value sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(ch_); }

  std::size_t receiver_count() const { return ch_->receivers(); }

 private:
  std::shared_ptr<detail::Channel<T>> ch_;
};

// One subscriber's read position. Move-only; dropping it frees its place.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept
      : ch_(std::move(o.ch_)),
        next_(o.next_),
        armed_(std::exchange(o.armed_, nullptr)),
        thread_waker_(std::move(o.thread_waker_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
      next_ = o.next_;
      armed_ = std::exchange(o.armed_, nullptr);
      thread_waker_ = std::move(o.thread_waker_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // What is there now, without waiting; nothing when no new value was sent.
  std::optional<Received<T>> try_recv() { return ch_->read(next_, nullptr, armed_); }

  // Waits on this thread for the next result.
  Received<T> recv() {
    // A busy channel usually has the next value within a few yields; arming costs the senders.
    for (int spin = 0; spin < 16; ++spin) {
      if (auto r = try_recv()) return std::move(*r);
      std::this_thread::yield();
    }
    if (!thread_waker_) thread_waker_ = std::make_unique<detail::ThreadWaker>();
    for (;;) {
      if (auto r = ch_->read(next_, thread_waker_.get(), armed_)) return std::move(*r);
      thread_waker_->wait();
    }
  }

  // For waiting wrappers: like `try_recv`, but when nothing is there `waker` is armed, and the
  // next send or the close wakes it once. The waker must outlive its arming: `disarm` it first.
  std::optional<Received<T>> try_recv(detail::Waker& waker) { return ch_->read(next_, &waker, armed_); }
  void disarm() {
    if (ch_) ch_->disarm_locked(std::exchange(armed_, nullptr));
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)), next_(ch_->subscribe()) {}
  void release() {
    if (ch_) ch_->unsubscribe(std::exchange(armed_, nullptr));
    ch_.reset();
  }

  std::shared_ptr<detail::Channel<T>> ch_;
  std::uint64_t next_ = 0;
  detail::Waker* armed_ = nullptr;
  std::unique_ptr<detail::ThreadWaker> thread_waker_;
};

// Makes a channel and returns its sending end; subscribe through it.
template <class T>
Sender<T> channel(std::size_t capacity) {
  return Sender<T>(capacity);
}

}  // namespace quorvella_core::hub
