#pragma once
// The waiting browser sign-in as the account object keeps it: its authorization address and the
// sending side of its cancel signal. The signal is set once, by a cancel or by the flow being
// dropped, and rings the bell the sign-in waits on (the one its loopback listener rings too).

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "core/runtime/notice.hpp"

namespace quorvella_core::account {

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<runtime::Notice> bell;

  void fire() {
    cancelled.store(true);
    if (bell) bell->fire();
  }
};

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelState> s) : s_(std::move(s)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender() { drop(); }

  void cancel() {
    if (s_) s_->fire();
  }

 private:
  // A sending side gone is a cancel too.
  void drop() {
    if (auto s = std::move(s_)) s->fire();
  }
  std::shared_ptr<CancelState> s_;
};

struct Flow {
  std::string authorize_url;
  CancelSender cancel;
};

}  // namespace quorvella_core::account
