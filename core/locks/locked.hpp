#pragma once
// A mutex paired with the data it guards. When a holder leaves by an exception, the next
// locker logs it once and carries on with the data as that holder left it.

#include <exception>
#include <mutex>
#include <utility>

namespace quorvella_core::locks {

namespace detail {
void log_recovered();
}

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Locked* owner_;
    int exceptions_;
  };

  template <class... A>
  explicit Locked(A&&... args) : data_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Never fails.
  Guard locked() {
    mutex_.lock();
    if (poisoned_) {
      poisoned_ = false;
      detail::log_recovered();
    }
    return Guard(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T data_;
};

}  // namespace quorvella_core::locks
