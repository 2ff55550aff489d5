/*
 * Drives the blocking pool, the origin scopes and the runtime's executors from outside. Jobs and
 * coroutines note the thread, value or label they saw, and the test body compares these once a
 * future, a latch or the pool's destructor has made sure that they ran. Where jobs are counted to
 * the last one the pool sits in an inner block, since the count is final only when its destructor
 * has returned.
 */
#include "core/runtime/runtime.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/sync/origin.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sanitizers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvella_core::runtime::BlockingPool;
using quorvella_core::runtime::Runtime;
using quorvella_core::runtime::spawn_blocking;
namespace sync = quorvella_core::sync;

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndIdleThreadsEnd) {
  BlockingPool pool(3, 50ms);
  std::latch started(3);
  std::promise<void> release;
  // A shared future lets one release wake all the waiting jobs; each job holds its own copy.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> done = 0;
  std::atomic<int> begun = 0;
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, go] {
      // A latch must not be counted below zero, and five jobs get here in the end. `begun++` gives
      // the old value, so jobs 0, 1 and 2 count down and the last two don't.
      if (begun++ < 3) started.count_down();
      go.wait();
      ++done;
    });
  }
  started.wait();
  EXPECT_EQ(pool.threads(), 3u);  // never more than the limit; the other two jobs wait
  release.set_value();
  // Looks up to 200 times, 10 ms apart, so the threads have about two seconds to pass a keep-alive
  // of 50 ms.
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.threads(), 0u);  // idle threads ended after the keep-alive
}

TEST(BlockingPool, AThreadThatCannotStartIsNotCountedAndItsJobWaitsForOneThatRuns) {
#if defined(QUORVELLA_TEST_UNDER_TSAN)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
#endif
  // In a child under a user of its own that may run two threads, so the second start fails in
  // the system; a pool that counted it would wait for it for ever, and the alarm ends the child.
  const pid_t pid = fork();
  // The child reports through its exit code, since a failed expectation in it wouldn't reach the
  // parent: 9 for the setup, 2 for the thread count, 3 for a lost job, 4 for the log. `_exit`
  // leaves without running the exit handlers inherited from the test program.
  if (pid == 0) {
    alarm(60);
    quorvella_test::LogCapture log;
    const uid_t alone = 54321;
    const rlimit two{2, 2};
    // The limit counts the threads of a user, so the user is changed first: the child's main
    // thread and one pool thread then make up the two. Changing the user takes privilege; without
    // it the child ends with 9 and the test fails.
    if (setresuid(alone, alone, alone) != 0 || setrlimit(RLIMIT_NPROC, &two) != 0) _exit(9);
    std::atomic<int> ran = 0;
    {
      BlockingPool pool(4, 10s);
      std::latch first(1);
      std::promise<void> release;
      std::shared_future<void> go = release.get_future().share();
      pool.submit([&, go] {
        first.count_down();
        go.wait();
        ++ran;
      });
      // Once the first job is known to run, the one possible pool thread is busy, so the next
      // submit has reason to start another.
      first.wait();
      pool.submit([&] { ++ran; });
      pool.submit([&] { ++ran; });
      if (pool.threads() != 1) _exit(2);
      release.set_value();
    }
    // Read after the pool is destroyed: the two jobs that waited must have run on the only thread
    // by then.
    if (ran != 3) _exit(3);
    const auto lines = log.lines();
    const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("blocking pool: couldn't start a thread") != std::string::npos;
    });
    _exit(failures == 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by its alarm shows up here as a signal, not as an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlockingPool, ThrowingJobIsLoggedAndThePoolGoesOn) {
  BlockingPool pool(2, 1s);
  std::promise<int> p;
  // An exception that left a thread's function would end the whole program, so getting the 7 shows
  // that the pool caught this one.
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}

TEST(BlockingPool, CarriesTheOriginIntoTheJob) {
  BlockingPool pool(2, 1s);
  std::promise<std::optional<sync::Origin>> seen;
  // The job may run after this scope has ended and on another thread, so the label has to be taken
  // when the job is submitted.
  sync::as_origin(sync::assistant, [&] { pool.submit([&] { seen.set_value(sync::current_origin()); }); });
  EXPECT_EQ(seen.get_future().get(), sync::assistant);
  EXPECT_EQ(sync::current_origin(), std::nullopt);  // the scope ended here

  std::promise<std::optional<sync::Origin>> none;
  // This job may land on the thread that ran the labelled one, and must not find that label still
  // there.
  pool.submit([&] { none.set_value(sync::current_origin()); });
  EXPECT_EQ(none.get_future().get(), std::nullopt);
}

TEST(BlockingPool, EveryJobRunsWhileIdleThreadsReachTheirKeepAlive) {
  // A keep-alive of a millisecond or none: jobs are handed to threads that are just ending, and
  // jobs submit jobs, also while the pool is being destroyed.
  for (auto keep_alive : {0ms, 1ms}) {
    std::atomic<int> ran = 0;
    {
      BlockingPool pool(3, keep_alive);
      std::vector<std::thread> submitters;
      for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            pool.submit([&ran, &pool, i] {
              ++ran;
              // True for i = 0, 40, 80, 120 and 160, so each submitter's 200 jobs add five more: 4
              // * 205 = 820 in all.
              if (i % 40 == 0) pool.submit([&ran] { ++ran; });
            });
            // The pause is longer than either keep-alive, so idle threads get the chance to end
            // between bursts.
            if (i % 50 == 0) std::this_thread::sleep_for(2ms);
          }
        });
      }
      // The submitters are joined before the pool goes, so from here on only the pool's own jobs
      // can still submit.
      for (auto& s : submitters) s.join();
    }
    EXPECT_EQ(ran.load(), 4 * (200 + 5)) << keep_alive.count() << " ms";
  }
}

TEST(Origin, ScopesNestAndRestoreOnException) {
  sync::as_origin(sync::you, [] {
    EXPECT_EQ(sync::current_origin(), sync::you);
    try {
      sync::as_origin(sync::system, [] {
        EXPECT_EQ(sync::current_origin(), sync::system);
        throw std::runtime_error("x");
      });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sync::current_origin(), sync::you);
  });
  EXPECT_EQ(sync::current_origin(), std::nullopt);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumesWithTheValue) {
  Runtime rt(2);
  EXPECT_EQ(rt.workers(), 2u);
  auto task = [&]() -> asio::awaitable<std::pair<int, bool>> {
    const auto worker = std::this_thread::get_id();
    int v = co_await spawn_blocking(rt.blocking(), [worker] {
      EXPECT_NE(std::this_thread::get_id(), worker);
      return 41;
    });
    co_await spawn_blocking(rt.blocking(), [] {});
    bool threw = false;
    try {
      // The exception is thrown on a pool thread and has to come out of the `co_await`, where the
      // coroutine can catch it.
      co_await spawn_blocking(rt.blocking(), []() -> int { throw std::runtime_error("job died"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "job died";
    }
    co_return std::pair{v + 1, threw};
  };
  // `task` captures by reference and its closure is used for as long as the coroutine runs, so the
  // blocking get() also keeps both alive.
  auto result = asio::co_spawn(rt.executor(), task(), asio::use_future).get();
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

// A temporary job that owns what it captures, and a task made of owning temporaries, both in the
// statement that awaits them: each temporary is destroyed once (AddressSanitizer reports a second).
TEST(Runtime, TemporariesThatOwnMemoryInAnAwaitingStatementAreDestroyedOnce) {
  Runtime rt(2);
  auto sizes = [](std::string a, std::vector<std::string> b) -> asio::awaitable<std::size_t> {
    co_return a.size() + b.size();
  };
  auto task = [&]() -> asio::awaitable<std::size_t> {
    // A hundred characters are too many for the string's inline buffer in the common libraries, so
    // each copy owns heap memory and a second destruction would show.
    const std::string path(100, 'p');
    std::size_t n = (co_await spawn_blocking(rt.blocking(), [path] { return path + std::string(50, 'x'); })).size();
    n += co_await sizes(path + "z", std::vector<std::string>{path, path});
    co_return n;
  };
  // 100 + 50 characters from the job, 100 + 1 from the string argument and 2 for the elements of
  // the vector.
  EXPECT_EQ(asio::co_spawn(rt.executor(), task(), asio::use_future).get(), 150u + 101u + 2u);
}

TEST(Runtime, TheLiveSocketsThreadIsOneOfItsOwnAndResumesBlockingWorkThere) {
  Runtime rt(2);
  auto on = [](asio::any_io_executor ex) {
    return asio::co_spawn(ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
                          asio::use_future);
  };
  std::vector<std::future<std::thread::id>> workers, net;
  for (int i = 0; i < 20; ++i) {
    workers.push_back(on(rt.executor()));
    net.push_back(on(rt.net_executor()));
  }
  std::set<std::thread::id> worker_ids, net_ids;
  for (auto& f : workers) worker_ids.insert(f.get());
  for (auto& f : net) net_ids.insert(f.get());
  // Twenty tasks on the net executor all saw the same thread, and the next check finds that thread
  // among none of those the workers reported.
  ASSERT_EQ(net_ids.size(), 1u);
  EXPECT_EQ(worker_ids.count(*net_ids.begin()), 0u);
  // A blocking job awaited there comes back there.
  auto task = [&]() -> asio::awaitable<bool> {
    const auto here = std::this_thread::get_id();
    co_await spawn_blocking(rt.blocking(), [] {});
    co_return std::this_thread::get_id() == here;
  };
  EXPECT_TRUE(asio::co_spawn(rt.net_executor(), task(), asio::use_future).get());
  EXPECT_EQ(rt.workers(), 2u);
}

TEST(Runtime, OneWorkerPerProcessorByDefault) {
  Runtime rt;
  // hardware_concurrency() may return 0 when the number isn't known; one worker is expected then.
  EXPECT_EQ(rt.workers(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
