#pragma once
// An assistant runtime of the test's own: it records what it was asked to stop.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/runtime/assistant.hpp"

namespace quorvella_test {

class RecordingAssistant : public quorvella_core::assistant::runtime::Assistant {
 public:
  void stop_project(std::string_view project_id) override {
    std::lock_guard lock(mutex_);
    stopped_.emplace_back(project_id);
  }
  // The films in the order they were stopped.
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> stopped_;
};

}  // namespace quorvella_test
