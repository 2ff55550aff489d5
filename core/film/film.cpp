#include "core/film/film.hpp"

#include <utility>

namespace quorvella_core::film {

void Film::attach(api::Core core) {
  std::lock_guard lock(mutex_);
  if (!core_) core_.emplace(std::move(core));
}

const api::Core* Film::core() const {
  std::lock_guard lock(mutex_);
  return core_ ? &*core_ : nullptr;
}

}  // namespace quorvella_core::film
