#pragma once
// Managed state: one shared value per type, registered once and looked up from any handler.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorvella_app::platform {

class State {
 public:
  // False when a value of this type is there already: the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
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
};

}  // namespace quorvella_app::platform
