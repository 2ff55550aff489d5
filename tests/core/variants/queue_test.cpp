// The pool's queue and its threads, without pictures (these suites also run under
// ThreadSanitizer, which can't see through the picture library's own threads).
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/open/open.hpp"
#include "core/variants/pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace variants = quorvella_core::variants;
namespace db = quorvella_core::db;

std::string h(char c) { return std::string(64, c); }

class Queue : public ::testing::Test {
 protected:
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    std::lock_guard lock(idle.inner().state_mutex);
    while (auto e = variants::take(idle.inner().state)) out.push_back(e->hash.substr(0, 1));
    return out;
  }

  quorvella_test::TempDir dir;
  db::Db db = quorvella_core::open::open_account(dir / "quorvella.db").value();
  // No workers: what is queued stays for the test to take.
  variants::Pool idle = variants::start(db, 0);
};

TEST_F(Queue, GoesByPriorityThenAge) {
  variants::enqueue(idle, h('a'), 2);
  variants::enqueue(idle, h('b'), 2);
  variants::enqueue(idle, h('c'), 0);
  variants::enqueue(idle, h('d'), 3);
  EXPECT_EQ(taken(), (std::vector<std::string>{"d", "a", "b", "c"}));
  {
    std::lock_guard lock(idle.inner().state_mutex);
    idle.inner().state.running.clear();
  }

  variants::enqueue(idle, h('a'), 2);
  variants::enqueue(idle, h('b'), 2);
  variants::enqueue(idle, h('c'), 0);
  variants::enqueue(idle, h('d'), 3);
  variants::enqueue(idle, h('c'), 3);
  variants::enqueue(idle, h('a'), 0);  // lower than it waits with: no change
  EXPECT_EQ(taken(), (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(Queue, RunningMalformedAndFailedHashesAreIgnored) {
  variants::enqueue(idle, h('a'), 2);
  ASSERT_EQ(taken().size(), 1u);  // "a" is running now
  variants::enqueue(idle, h('a'), 3);
  variants::enqueue(idle, std::string(63, 'b'), 3);
  variants::enqueue(idle, std::string(63, 'b') + "g", 3);
  EXPECT_TRUE(taken().empty());
  variants::enqueue(idle, std::string(64, 'E'), 2);  // upper case is a hash too
  EXPECT_EQ(taken(), (std::vector<std::string>{"E"}));

  {
    std::lock_guard lock(idle.inner().state_mutex);
    idle.inner().state.failed.insert(h('f'));
  }
  variants::enqueue(idle, h('f'), 0);
  variants::enqueue(idle, h('f'), 2);
  EXPECT_TRUE(taken().empty());
  variants::enqueue(idle, h('f'), 3);
  EXPECT_EQ(taken(), (std::vector<std::string>{"f"}));
}

TEST(PoolWorkers, TwoBelowTheProcessorsAtLeastOne) {
  for (auto [n, want] : std::vector<std::pair<unsigned, unsigned>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {10, 8}, {12, 10}})
    EXPECT_EQ(variants::workers(n), want) << n;
  EXPECT_GE(variants::workers(), 1u);
}

// Many callers queue the same hashes while the workers take them: every hash settles, none is
// left running, and the threads end with the last handle.
TEST_F(Queue, ConcurrentCallersAndWorkersSettle) {
  auto pool = variants::start(db, 4);
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i)
        variants::enqueue(pool, fmt::format("{:064x}", (i * 7 + t) % 50), static_cast<std::uint8_t>(i % 4));
    });
  }
  for (auto& c : callers) c.join();
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    {
      std::lock_guard lock(pool.inner().state_mutex);
      settled = pool.inner().state.queued.empty() && pool.inner().state.running.empty();
    }
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  std::lock_guard lock(pool.inner().state_mutex);
  EXPECT_TRUE(pool.inner().state.failed.empty()) << "a hash with no rows is nothing to do";
}

}  // namespace
