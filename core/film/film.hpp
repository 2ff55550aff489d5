#pragma once
// The film tool surface's own copy of the core, given once during composition.

#include <mutex>
#include <optional>

#include "core/api/core.hpp"

namespace quorvella_core::film {

class Film {
 public:
  // The first core attached stays; a later one is dropped.
  void attach(api::Core core);
  // None until attached.
  const api::Core* core() const;

 private:
  mutable std::mutex mutex_;
  std::optional<api::Core> core_;
};

}  // namespace quorvella_core::film
