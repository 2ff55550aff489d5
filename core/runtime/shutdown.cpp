#include "core/runtime/shutdown.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace quorvella_core::runtime {

namespace {

// The shutdown calls of one context. A context shuts its services down newest first, so this
// one's runs before the scheduler's, which then drops the handlers these calls resumed.
class Shutdown final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Shutdown(asio::execution_context& context) : service(context) {}

  void add(std::function<void()> end) {
    {
      std::lock_guard g(mutex_);
      if (!down_) {
        ends_.push_back(std::move(end));
        return;
      }
    }
    end();
  }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard g(mutex_);
      down_ = true;
      ends.swap(ends_);
    }
    for (auto& end : ends) end();
  }

  std::mutex mutex_;
  bool down_ = false;
  std::vector<std::function<void()>> ends_;
};

}  // namespace

void on_shutdown(Runtime& rt, std::function<void()> end) {
  asio::use_service<Shutdown>(rt.context()).add(std::move(end));
}

}  // namespace quorvella_core::runtime
