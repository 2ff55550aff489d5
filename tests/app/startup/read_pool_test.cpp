// The reading threads under load from many clients at once; also built into tsan_tests.
#include "app/startup/read_pool.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup/media_scheme.hpp"
#include "core/open/open.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace variants = quorvella_core::variants;

// A films folder holding "a.png", and the shell's state with its media core.
struct ReadPool : ::testing::Test {
  // Declared before the state, so it is destroyed after it: the media core lets go of its database
  // before the folder is removed.
  quorvella_test::TempDir dir;
  platform::State state;
  void SetUp() override {
    auto db = quorvella_core::open::open_account(dir / "quorvella.db");
    ASSERT_TRUE(db);
    quorvella_test::write_file(dir / "a.png", "\x89PNG not really");
    // The hex escape ends at "P", which is no hex digit. These bytes are not a real image, and the
    // first test expects them back unchanged.
    state.manage(std::make_shared<quorvella_app::MediaCore>(
        quorvella_app::MediaCore{db.value(), dir.path(), variants::start(db.value(), 0), nullptr}));
  }
};

TEST_F(ReadPool, ClientsOnManyThreadsAreEachAnsweredOnceFromTheSixThreads) {
  {
    quorvella_app::ReadPool pool;
    ASSERT_EQ(pool.threads(), 6u);
    auto handler = quorvella_app::media_handler(
        [&] { return &state; },
        {.pool = [&](std::unique_ptr<quorvella_app::MediaJob> job) { pool.submit(std::move(job)); },
         .start = quorvella_app::start_thread});
    constexpr int clients = 8, each = 100;
    std::atomic<int> answered{0}, good{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::thread> running;
    for (int c = 0; c < clients; ++c) {
      running.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          handler(platform::SchemeRequest{"GET", "/a.png", {}, {}},
                  platform::Responder([&](platform::SchemeResponse r) {
                    ++answered;
                    // Runs on whichever thread answers, so the counters are atomic and the set of
                    // thread ids has a mutex.
                    if (r.status == 200 && r.body == "\x89PNG not really") ++good;
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                  }));
        }
      });
    }
    for (auto& t : running) t.join();
    // Joining the clients only proves that every request was handed over; answers may still be due
    // from the pool. The wait allows 2000 sleeps of 5 ms, about 10 s, for 8 * 100 = 800 answers.
    for (int i = 0; i < 2000 && answered < clients * each; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(answered, clients * each);
    EXPECT_EQ(good, clients * each);
    std::lock_guard lock(mutex);
    // An upper bound, since scheduling decides how many of the six get a job.
    EXPECT_LE(threads.size(), 6u);
  }  // the pool closes its queue and joins its threads
}

TEST_F(ReadPool, TheStopAtQuitFinishesWhatIsQueuedJoinsAndRefusesLaterRequests) {
  // The process-wide threads, as the program uses them.
  auto handler = quorvella_app::media_handler([&] { return &state; });
  std::atomic<int> good{0}, refused{0};
  auto ask = [&] {
    handler(platform::SchemeRequest{"GET", "/a.png", {}, {}}, platform::Responder([&](platform::SchemeResponse r) {
              if (r.status == 200) ++good;
              if (r.status == 503) ++refused;
            }));
  };
  // None of these is waited for here, so some may still be queued when the stop begins.
  for (int i = 0; i < 50; ++i) ask();
  quorvella_app::stop_reading();
  EXPECT_EQ(good.load(), 50);  // answered before the threads were joined
  ask();
  // Read with no wait, so the 503 has to arrive before the handler returns.
  EXPECT_EQ(refused.load(), 1);
}

}  // namespace
