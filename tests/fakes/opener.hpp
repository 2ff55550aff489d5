#pragma once
// The system's "open" as tests see it: every target it was handed, and the reason it gives when
// a test makes it fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/opener.hpp"

namespace quorvella_test {

class RecordingOpener final : public quorvella_app::platform::Opener {
 public:
  quorvella_base::Outcome<void, std::string> open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    if (refusal_) return quorvella_base::outcome::failure(*refusal_);
    return quorvella_base::outcome::success();
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Every later launch fails with this reason.
  void refuse(std::string reason) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(reason);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

}  // namespace quorvella_test
