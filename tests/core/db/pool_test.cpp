// The reader pool and the writer under threads that ask twice: nested reads are lent the
// thread's own reader, a wait for a reader ends, and asking for the writer again fails at once.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_core::Result;
using quorvella_core::success;

class Pool : public ::testing::Test {
 protected:
  quorvella_test::TempDir dir;
  db::Db db = quorvella_test::open_db(dir / "quorvella.db");
};

TEST_F(Pool, ThreadsHoldingAReaderAreLentItAgainAndAllFinish) {
  constexpr int threads = 8;
  std::atomic<int> holding{0};
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      auto outer = db.read();
      ++holding;
      // Every thread asks while the pool is as busy as it gets.
      while (holding.load() < 4 && done.load() == 0) std::this_thread::yield();
      auto inner = db.read();
      EXPECT_EQ(inner->handle(), outer->handle());
      EXPECT_EQ(inner->query_value<int>("SELECT 1").value(), 1);
      ++done;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), threads);
  // Every reader went back: four threads can hold one each again.
  std::vector<std::optional<db::ReadRef>> all(4);
  std::vector<std::thread> holders;
  for (auto& r : all) holders.emplace_back([&] { r.emplace(db.read()); });
  for (auto& t : holders) t.join();
  for (auto& r : all) EXPECT_TRUE(r->pooled());
}

TEST_F(Pool, AReadLentAgainOutlivingTheFirstKeepsItsConnection) {
  std::optional<db::ReadRef> outer(db.read());
  auto inner = db.read();
  outer.reset();
  EXPECT_EQ(inner->query_value<int>("SELECT 2").value(), 2);
}

TEST_F(Pool, AWaitForAReaderEndsWithAnError) {
  db.set_read_wait(std::chrono::milliseconds(50));
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([&] {
      auto r = db.read();
      ++held;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (held.load() < 4) std::this_thread::yield();
  quorvella_test::LogCapture log;
  auto fifth = db.read();
  EXPECT_FALSE(fifth.pooled());
  auto v = fifth->query_value<int>("SELECT 1");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "database: no database reader came free within 50 ms");
  EXPECT_EQ(log.count("no database reader came free within 50 ms"), 1);
  release = true;
  for (auto& t : holders) t.join();
  EXPECT_TRUE(db.read().pooled());
}

TEST_F(Pool, TheWriterAskedAgainByItsHolderFailsAtOnce) {
  quorvella_test::LogCapture log;
  auto held = db.conn();
  auto again = db.conn();  // would wait forever on the mutex
  auto r = again->execute("CREATE TABLE t (x)");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("asked for again by the thread that holds it"), std::string::npos);
  auto unit = db.atomic([](db::Tx&) -> Result<void> { return success(); });
  EXPECT_FALSE(unit);
  EXPECT_GE(log.count("the database's writer was asked for again by the thread that holds it; work on the "
                      "connection it holds"),
            2);
  // The holder's own connection still works, and the writer is free again once it is dropped.
  EXPECT_TRUE(held->execute("CREATE TABLE t (x)"));
}

TEST_F(Pool, TheWriterIsFreeForItsThreadAgainOnceDroppedAndOthersWait) {
  { auto w = db.conn(); }
  EXPECT_TRUE(db.conn()->execute("CREATE TABLE t (x)"));
  std::atomic<bool> other_wrote{false};
  std::thread other;
  {
    auto w = db.conn();
    other = std::thread([&] { other_wrote = static_cast<bool>(db.conn()->execute("INSERT INTO t VALUES (1)")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_wrote.load());
  }
  other.join();
  EXPECT_TRUE(other_wrote.load());
}

}  // namespace
