// Throughput of the event hub: one sender publishing 1,000,000 events while 4 subscribers read
// them, from plain threads and from coroutines of the run-time; beside them the cost of a send
// nobody listens to (what the developer ping loop pays); against a plain mutex queue per
// subscriber (one lock, a condition variable, nothing dropped) doing the same.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = quorvella_core::hub;

constexpr std::int64_t events = 1'000'000;
constexpr int subscribers = 4;

// Odd and even n give two ids of the same length, so neighbouring events differ in content but not
// in size.
hub::AppEvent event(std::int64_t n) {
  return hub::events::ScenesChanged{n % 2 ? "prj_0190f3a2c4e87b6d9a1f0e2d3c4b5a69"
                                          : "prj_0190f3a2c4e87b6d9a1f0e2d3c4b5a70"};
}

// Each reader fills a Tally of its own, and the totals are read only after the readers have ended,
// so the counts need no lock or atomic.
struct Tally {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  // Answers whether to go on reading: true for an event or a lag, false for anything else, which
  // ends the reader's loop. A lag with missed = 3 adds 3 to missed and leaves received alone.
  bool add(const hub::Received<hub::AppEvent>& r) {
    if (std::holds_alternative<hub::AppEvent>(r)) {
      benchmark::DoNotOptimize(std::get<hub::AppEvent>(r).variant().index());
      ++received;
    } else if (auto* lag = std::get_if<hub::Lagged>(&r)) {
      missed += lag->missed;
    } else {
      return false;
    }
    return true;
  }
};

// The naive broadcast: under one lock, a copy of each event queued for every subscriber.
class MutexQueues {
 public:
  explicit MutexQueues(int n) : queues_(static_cast<std::size_t>(n)) {}
  void send(const hub::AppEvent& e) {
    {
      std::lock_guard lock(mutex_);
      // The queues have no bound: a slow reader makes its own queue grow instead of losing events.
      for (auto& q : queues_) q.push_back(e);
    }
    // Every queue has just gained an event and all readers share this condition variable, so all
    // are woken; the lock is released first so that they don't wake only to block on it.
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a reader can't check the condition, miss the change and then sleep
      // through the notification.
      closed_ = true;
    }
    ready_.notify_all();
  }
  // False once closed and drained.
  bool recv(std::size_t i, hub::AppEvent& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queues_[i].empty(); });
    // Tests the queue rather than closed_, so events queued before close() are still handed out.
    // On false, out is left as it was.
    if (queues_[i].empty()) return false;
    out = std::move(queues_[i].front());
    queues_[i].pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::deque<hub::AppEvent>> queues_;
  bool closed_ = false;
};

// Sums over all subscribers, so 4 readers that each get all 1,000,000 events give "4000000
// received, 0 missed".
std::string counted(const std::vector<Tally>& tallies) {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  for (const Tally& t : tallies) {
    received += t.received;
    missed += t.missed;
  }
  return fmt::format("{} received, {} missed", received, missed);
}

constexpr int runs = 5;

quorvella_bench::Side to_4_threads(std::string& tally) {
  std::vector<Tally> tallies(subscribers);
  const double ms = quorvella_bench::median_ms(runs, [&] {
    // Starts the counts afresh on each run, before any reader refers to them; the text made at the
    // end therefore describes the last run alone.
    tallies.assign(subscribers, Tally{});
    std::optional<hub::Hub> h(std::in_place);
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
      // The capture subscribes on this thread, before the reader starts, so all four subscriptions
      // exist before the first send.
      readers.emplace_back([&, i, rx = h->subscribe()]() mutable {
        while (tallies[i].add(rx.recv())) {
        }
      });
    }
    for (std::int64_t n = 0; n < events; ++n) h->send(event(n));
    // The hub goes before the joins, since its end is what ends the readers' loops; the optional
    // allows that in mid-run.
    h.reset();
    for (auto& r : readers) r.join();
  });
  tally = counted(tallies);
  return {ms, quorvella_bench::peak_kib()};
}

quorvella_bench::Side mutex_to_4_threads() {
  const double ms = quorvella_bench::median_ms(runs, [&] {
    MutexQueues q(subscribers);
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
      readers.emplace_back([&, i] {
        hub::AppEvent e = event(0);
        while (q.recv(static_cast<std::size_t>(i), e)) benchmark::DoNotOptimize(e.variant().index());
      });
    }
    for (std::int64_t n = 0; n < events; ++n) q.send(event(n));
    // Without this the readers would wait for ever on their empty queues and the joins would never
    // return.
    q.close();
    for (auto& r : readers) r.join();
  });
  return {ms, quorvella_bench::peak_kib()};
}

// The receiver is taken by value and moved into the listener, so the coroutine owns it; tally is a
// reference and must outlive the coroutine, which the caller ensures by waiting on its future.
asio::awaitable<void> read_all(hub::Receiver<hub::AppEvent> rx, Tally& tally) {
  hub::AsyncReceiver<hub::AppEvent> listener(std::move(rx), co_await asio::this_coro::executor);
  while (tally.add(co_await listener.recv())) {
  }
}

quorvella_bench::Side to_4_coroutines(std::string& tally) {
  // Made outside the timed function, so starting the run-time isn't part of the figure.
  quorvella_core::runtime::Runtime rt(subscribers);
  std::vector<Tally> tallies(subscribers);
  const double ms = quorvella_bench::median_ms(runs, [&] {
    tallies.assign(subscribers, Tally{});
    std::optional<hub::Hub> h(std::in_place);
    std::vector<std::future<void>> done;
    for (int i = 0; i < subscribers; ++i) {
      done.push_back(asio::co_spawn(rt.executor(), read_all(h->subscribe(), tallies[i]), asio::use_future));
    }
    for (std::int64_t n = 0; n < events; ++n) h->send(event(n));
    h.reset();
    // Waits for the coroutine to finish, and rethrows here an exception that escaped it.
    for (auto& d : done) d.get();
  });
  tally = counted(tallies);
  return {ms, quorvella_bench::peak_kib()};
}

// Nanoseconds per send with nobody listening.
template <class F>
double ns_per_send(F send) {
  constexpr std::int64_t sends = 2'000'000;
  const double ms = quorvella_bench::median_ms(runs, [&] {
    for (std::int64_t n = 0; n < sends; ++n) send(n);
  });
  // Milliseconds to nanoseconds, shared among the sends: a median of 100 ms is 100 × 1e6 /
  // 2,000,000 = 50 ns.
  return ms * 1e6 / sends;
}

}  // namespace

int main() {
  namespace qb = quorvella_bench;
  const qb::Side reference = mutex_to_4_threads();
  std::string tally;
  qb::Side ours = to_4_threads(tally);
  qb::figure("1,000,000 events to 4 threads (" + tally + ")", "a mutex queue per thread", ours, reference);
  ours = to_4_coroutines(tally);
  qb::figure("1,000,000 events to 4 coroutines (" + tally + ")", "a mutex queue per thread", ours, reference);

  hub::Hub h;
  const double quiet = ns_per_send([&](std::int64_t n) { h.send(event(n)); });
  // With no queues a send copies nothing, but still takes the lock and notifies. Both sides also
  // pay for building the event.
  MutexQueues none(0);
  const double quiet_ref = ns_per_send([&](std::int64_t n) { none.send(event(n)); });
  qb::figure("a send nobody listens to", "the mutex queues with no subscriber", {quiet, qb::peak_kib()},
             {quiet_ref, qb::peak_kib()}, "ns");
  return 0;
}
