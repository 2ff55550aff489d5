#include "base/secret.hpp"

#include <string.h>

namespace quorvella_base {

void Secret::wipe() noexcept {
  // explicit_bzero is never optimised away, unlike a plain store before the free.
  explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace quorvella_base
