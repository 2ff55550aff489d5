#pragma once
// A byte range of a file as the web view is answered it: the local store reads one from disk,
// the cloud media engine one from a video it brought.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvella_core::blobs {

// Leaves what a container sizes up unset: a piece of up to 4 MiB read straight into is not
// zero-filled first.
template <class T>
struct Unfilled : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = Unfilled<U>;
  };
  Unfilled() = default;
  template <class U>
  Unfilled(const Unfilled<U>&) noexcept {}

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

struct Ranged {
  using Body = std::vector<std::byte, Unfilled<std::byte>>;
  Body body;
  std::optional<std::string> content_range;  // none for a whole file
  std::uint64_t total = 0;                   // the file's length, not the body's
  std::uint16_t status = 200;
};

}  // namespace quorvella_core::blobs
