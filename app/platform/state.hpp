#pragma once
// Managed state: one shared value per type, registered once and looked up from any handler. The
// values go in the reverse order of their registration, as a composition root's members do: the
// ones registered later may rely on those registered before, whatever their types hash to.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvella_app::platform {

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    std::vector<std::shared_ptr<void>> order;
    {
      std::lock_guard lock(mutex_);
      values_.clear();
      order.swap(order_);
    }
    // Outside the lock: a value going may still look another up (and find none).
    while (!order.empty()) order.pop_back();
  }

  // False when a value of this type is there already: the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const bool added = values_.try_emplace(std::type_index(typeid(T)), value).second;
    if (added) order_.push_back(std::move(value));
    return added;
  }

  // Nothing while no value of this type is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::shared_ptr<void>> order_;  // the same values, in the order registered
};

}  // namespace quorvella_app::platform
