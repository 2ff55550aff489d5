/*
 * Exercises a lock that owns its data and is reached through the guard locked() returns: first
 * when a holder is unwound by an exception, then with four threads competing for it.
 */
#include "core/locks/locked.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using quorvella_core::locks::Locked;
constexpr const char* recovered = "a lock was held by code that panicked; carrying on with its data";

TEST(Locked, HolderLeftByExceptionIsLoggedOnceAndTheDataKept) {
  quorvella_test::LogCapture log;
  Locked<std::vector<int>> data;
  try {
    auto g = data.locked();
    g->push_back(1);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(data.locked()->size(), 1u);  // the next locker carries on with the data
  EXPECT_EQ(log.count(recovered), 1);
  EXPECT_EQ(data.locked()->at(0), 1);    // and later lockers lock normally
  EXPECT_EQ(log.count(recovered), 1);
}

TEST(Locked, GuardsAcrossThreads) {
  Locked<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the full expression ends, so the read, add and write share
      // one lock; a lost increment would leave less than 4 × 10000.
      for (int i = 0; i < 10000; ++i) ++*counter.locked();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.locked(), 40000);
}

}  // namespace
