/*
 * Checks the labels that say on whose behalf a write is made. A thread has one slot for its own
 * label and one for a forced label, which wins while its scope is open; scopes put the old value
 * back when they end, also by exception. Tests that set or expect bare slots run on a new thread,
 * so that no label leaks from one test into another.
 */
#include "core/sync/origin.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace sync = quorvella_core::sync;
using Slot = std::optional<sync::Origin>;

// Runs `f` on a fresh thread, whose slots all start empty.
template <class F>
void on_new_thread(F f) {
  // The join comes before the return, so work that captured the caller's locals by reference can't
  // outlive them.
  std::thread t(f);
  t.join();
}

TEST(Origin, ForcedWinsOverTheThreadAndRestoresOnException) {
  on_new_thread([] {
    EXPECT_EQ(sync::current_origin(), std::nullopt);
    sync::as_origin(sync::you, [] {
      try {
        sync::forced_origin(sync::pull, [] {
          EXPECT_EQ(sync::current_origin(), sync::pull);
          // A thread scope opened inside a forced one changes nothing visible.
          sync::as_origin(sync::assistant, [] { EXPECT_EQ(sync::current_origin(), sync::pull); });
          throw std::runtime_error("x");
        });
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(sync::current_origin(), sync::you);
      EXPECT_EQ(sync::detail::forced_slot(), std::nullopt);
    });
    EXPECT_EQ(sync::current_origin(), std::nullopt);
  });
}

TEST(Origin, ScopesReturnWhatTheWorkReturns) {
  int x = 1;
  // The lambda names int& as its return type, or it would return a copy and the addresses would
  // differ.
  int& r = sync::as_origin(sync::you, [&]() -> int& { return x; });
  EXPECT_EQ(&r, &x);
  EXPECT_EQ(sync::forced_origin(sync::pull, [] { return 7; }), 7);
}

TEST(Origin, CarriedTakesTheLabelWhenMadeAndPutsItInTheThreadSlot) {
  // The label is taken here, inside the forced scope, which is over long before the job runs.
  auto job = sync::forced_origin(sync::pull, [] {
    return sync::carried([] {
      return std::pair<Slot, Slot>{sync::detail::thread_origin(), sync::detail::forced_slot()};
    });
  });
  std::pair<Slot, Slot> seen;
  on_new_thread([&] {
    sync::set_thread_origin(sync::system);
    seen = job();
    EXPECT_EQ(sync::current_origin(), sync::system);  // the job's scope ended with it
  });
  EXPECT_EQ(seen.first, sync::pull);
  // The forced slot stays empty, so a forced scope opened inside the job could still win.
  EXPECT_EQ(seen.second, std::nullopt);

  // Made with no label, the work runs under whatever the running thread has.
  auto bare = sync::carried([] { return sync::current_origin(); });
  EXPECT_EQ(sync::as_origin(sync::assistant, bare), sync::assistant);
}

TEST(Origin, ThreadLabelOutlivesScopesOnItsThreadOnly) {
  on_new_thread([] {
    sync::set_thread_origin(sync::system);
    sync::as_origin(sync::you, [] { EXPECT_EQ(sync::current_origin(), sync::you); });
    EXPECT_EQ(sync::current_origin(), sync::system);
    on_new_thread([] { EXPECT_EQ(sync::current_origin(), std::nullopt); });
  });
  EXPECT_EQ(sync::current_origin(), std::nullopt);
}

TEST(Origin, MutationIdsAreMutPlusAVersion7Uuid) {
  std::string a = sync::new_mutation_id();
  std::string b = sync::new_mutation_id();
  // 4 characters of prefix and 32 hex digits without dashes make 36.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(0, 4), "mut_");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // In a version 7 UUID the first 12 hex digits are the time, and the next one is the version.
  EXPECT_EQ(a[4 + 12], '7');
  EXPECT_NE(a, b);
}

}  // namespace
