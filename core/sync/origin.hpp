#pragma once
// The origin label of a write ("you", "assistant", "system", "pull"): kept per thread and
// carried into work handed to the blocking pool.

#include <optional>
#include <string_view>
#include <utility>

namespace quorvella_core::sync {

// Labels are static texts.
using Origin = std::string_view;
inline constexpr Origin you = "you";
inline constexpr Origin assistant = "assistant";
inline constexpr Origin system = "system";
inline constexpr Origin pull = "pull";

namespace detail {
std::optional<Origin>& thread_origin();
}

// The label the current write runs under, if any.
std::optional<Origin> current_origin();

// Sets the thread's label for the rest of its life.
void set_thread_origin(Origin origin);

// Runs `work` with the thread's label set to `origin`, restoring the previous label afterwards,
// also when `work` throws. Scopes nest.
template <class F>
decltype(auto) as_origin(Origin origin, F&& work) {
  struct Back {
    std::optional<Origin> saved;
    ~Back() { detail::thread_origin() = saved; }
  } back{std::exchange(detail::thread_origin(), origin)};
  return std::forward<F>(work)();
}

// Wraps `work` so that it runs under the label current now, wherever it runs later.
template <class F>
auto carried(F work) {
  return [origin = current_origin(), work = std::move(work)]() mutable -> decltype(auto) {
    if (origin) return as_origin(*origin, work);
    return work();
  };
}

}  // namespace quorvella_core::sync
