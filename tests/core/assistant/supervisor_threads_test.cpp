// The supervisor from many tasks at once, while its host is killed and restarted.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/core/assistant/host_fixture.hpp"

namespace {

namespace host = quorvella_core::assistant::host;
namespace asio = boost::asio;
using quorvella_test::error_text;
using namespace std::chrono_literals;

// Both tests get their supervisor from make() and run coroutines on the fixture's run-time rt;
// wait() drives one to its end from the test thread, while start() leaves it running so that calls
// overlap.
class SupervisorThreads : public quorvella_test::HostTest {};

// Pairs a request's result with the generation of the process it was sent to, so a failure can be
// matched to that process's exit afterwards. The generation stays 0 when no process was obtained.
struct Outcome {
  std::uint64_t generation = 0;
  std::string failure;  // empty on success
};

TEST_F(SupervisorThreads, RequestsWhileTheHostIsKilledAreAnsweredOnceByTheirOwnGeneration) {
  host::Supervisor s = make("");
  auto rx = s.subscribe();
  constexpr int tasks = 16, each = 25;
  std::vector<quorvella_test::Later<std::vector<Outcome>>> running;
  for (int t = 0; t < tasks; ++t) {
    // The closure captures nothing and takes the supervisor as a parameter: the closure dies at
    // the end of this loop pass, while the coroutine's frame keeps its own copy of the parameter.
    auto task = [](host::Supervisor s) -> asio::awaitable<std::vector<Outcome>> {
      std::vector<Outcome> out;
      for (int i = 0; i < each; ++i) {
        auto p = co_await s.process();
        if (!p) {
          out.push_back({0, p.error().to_string()});
          continue;
        }
        // Read before the request and from the same process it goes to, since the supervisor may
        // be on a newer generation by the time a failure comes back.
        const std::uint64_t generation = p.value()->generation();
        auto r = co_await s.request_on(p.value(), "models", nullptr, 10s);
        out.push_back({generation, r ? "" : error_text(r.error())});
      }
      co_return out;
    };
    running.push_back(quorvella_test::start(rt, task(s)));
  }
  std::atomic<bool> stop = false;
  std::thread killer([&] {
    while (!stop) {
      wait(s.terminate());
      std::this_thread::yield();
    }
  });
  std::size_t answered = 0;
  std::vector<Outcome> failed;
  for (auto& r : running) {
    auto outcomes = r.get(60s);
    ASSERT_TRUE(outcomes);
    answered += outcomes->size();
    for (const Outcome& o : *outcomes) {
      if (!o.failure.empty()) failed.push_back(o);
    }
  }
  stop = true;
  killer.join();
  wait(s.terminate());
  // Both branches of the task's loop push one outcome, so 16 tasks of 25 requests must give 400,
  // failures included.
  EXPECT_EQ(answered, std::size_t(tasks * each));

  // A request fails only when its own generation exited.
  std::set<std::uint64_t> exited;
  // An exit event may arrive after the failed reply it explains, so this polls and adds to the set
  // on each pass. With no failures it ends at once.
  quorvella_test::eventually([&] {
    for (const auto& e : drain(rx)) {
      if (std::holds_alternative<host::HostEvent::Exited>(e.what)) exited.insert(e.generation);
    }
    return std::all_of(failed.begin(), failed.end(), [&](const Outcome& o) { return exited.count(o.generation) > 0; });
  });
  // Written to a process already killed, a request fails on the broken pipe instead.
  for (const Outcome& o : failed) {
    EXPECT_TRUE(o.failure == "Agent host stopped" || o.failure.starts_with("io: ")) << o.failure;
    EXPECT_TRUE(exited.count(o.generation)) << o.generation;
  }
}

TEST_F(SupervisorThreads, TwoTerminationsOfOneProcessFireOneKill) {
  host::Supervisor s = make("");
  auto p = wait(s.process());
  ASSERT_TRUE(p);
  std::atomic<int> fired = 0;
  // kill() converts to 0 or 1, so a sum of 1 means that one of the two racing calls did the kill
  // and the other found it done.
  std::thread a([&] { fired += p.value()->kill(); });
  std::thread b([&] { fired += p.value()->kill(); });
  a.join();
  b.join();
  EXPECT_EQ(fired, 1);
  auto first = quorvella_test::start(rt, [](host::Supervisor s, std::shared_ptr<host::Process> p) -> asio::awaitable<bool> {
    co_await s.terminate_process(p);
    co_return true;
  }(s, p.value()));
  wait(s.terminate_process(p.value()));
  EXPECT_TRUE(first.get());
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
}

}  // namespace
