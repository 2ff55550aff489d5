#pragma once
// The origin label of a write ("you", "assistant", "system", "pull"), held in three slots:
//   forced  per thread, set by forced_origin; wins over the other two;
//   task    per asynchronous task, put on the running thread by the task's executor around
//           every step of the task (core/sync/scope.hpp);
//   thread  per thread, set by as_origin, carried and set_thread_origin.
// Labels are static texts, so setting and restoring a slot copies a pointer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvella_core::sync {

using Origin = std::string_view;
inline constexpr Origin you = "you";
inline constexpr Origin assistant = "assistant";
inline constexpr Origin system = "system";
inline constexpr Origin pull = "pull";
// Written by the capture itself when a synced write finds no label.
inline constexpr Origin unknown = "unknown";

namespace detail {
std::optional<Origin>& forced_slot();
std::optional<Origin>& task_slot();
std::optional<Origin>& thread_origin();

// Puts `value` into `slot` and the previous content back when it goes, also on unwinding.
class SlotGuard {
 public:
  SlotGuard(std::optional<Origin>& slot, std::optional<Origin> value)
      : slot_(slot), saved_(std::exchange(slot, value)) {}
  ~SlotGuard() { slot_ = saved_; }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::optional<Origin>& slot_;
  std::optional<Origin> saved_;
};
}  // namespace detail

// The label the current write runs under: the forced one, else the task's, else the thread's.
std::optional<Origin> current_origin();

// Sets the thread's label for the rest of its life, without restore.
void set_thread_origin(Origin origin);

// Runs `work` with the thread's label set to `origin` and returns what it returns; the previous
// label comes back afterwards, also when `work` throws. Scopes nest.
template <class F>
decltype(auto) as_origin(Origin origin, F&& work) {
  detail::SlotGuard back(detail::thread_origin(), origin);
  return std::forward<F>(work)();
}

// The same on the forced slot, which overrides a task's and a thread's label: rows written for
// presses to the generation service use it with "pull" so that they stay out of the outbox.
template <class F>
decltype(auto) forced_origin(Origin origin, F&& work) {
  detail::SlotGuard back(detail::forced_slot(), origin);
  return std::forward<F>(work)();
}

// Wraps `work` so that it runs under the label current now, wherever it runs later. The label
// lands in the thread slot of the thread that runs it, whichever slot it was read from.
template <class F>
auto carried(F work) {
  return [origin = current_origin(), work = std::move(work)]() mutable -> decltype(auto) {
    if (origin) return as_origin(*origin, work);
    return work();
  };
}

// "mut_" + a UUID version 7 as 32 lower-case hex digits: one per transaction of synced writes.
std::string new_mutation_id();

}  // namespace quorvella_core::sync
