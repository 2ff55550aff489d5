#pragma once
// An allocator that leaves the elements a container sizes up unset: for buffers that are written
// whole right after (pixels made by a resize, bytes read from a file), so a large one is not
// written twice.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvella_base {

template <class T>
struct Unset : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <class U>
  Unset(const Unset<U>&) noexcept {}

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

}  // namespace quorvella_base
