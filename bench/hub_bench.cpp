// Throughput of the event hub: one sender publishing 1,000,000 events while 4 subscribers read
// them, from plain threads and from coroutines of the run-time; beside them the cost of a send
// nobody listens to (what the developer ping loop pays).
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/hub/async_receiver.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = quorvella_core::hub;

constexpr std::int64_t events = 1'000'000;
constexpr int subscribers = 4;

hub::AppEvent event(std::int64_t n) {
  return hub::events::ScenesChanged{n % 2 ? "prj_0190f3a2c4e87b6d9a1f0e2d3c4b5a69"
                                          : "prj_0190f3a2c4e87b6d9a1f0e2d3c4b5a70"};
}

struct Tally {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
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

void report(benchmark::State& state, const std::vector<Tally>& tallies) {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  for (const Tally& t : tallies) {
    received += t.received;
    missed += t.missed;
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["received"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kAvgIterations);
  state.counters["missed"] = benchmark::Counter(static_cast<double>(missed), benchmark::Counter::kAvgIterations);
}

void to_4_threads(benchmark::State& state) {
  std::vector<Tally> tallies(subscribers);
  for (auto _ : state) {
    std::optional<hub::Hub> h(std::in_place);
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
      readers.emplace_back([&, i, rx = h->subscribe()]() mutable {
        while (tallies[i].add(rx.recv())) {
        }
      });
    }
    for (std::int64_t n = 0; n < events; ++n) h->send(event(n));
    h.reset();
    for (auto& r : readers) r.join();
  }
  report(state, tallies);
}
BENCHMARK(to_4_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

asio::awaitable<void> read_all(hub::Receiver<hub::AppEvent> rx, Tally& tally) {
  hub::AsyncReceiver<hub::AppEvent> listener(std::move(rx), co_await asio::this_coro::executor);
  while (tally.add(co_await listener.recv())) {
  }
}

void to_4_coroutines(benchmark::State& state) {
  quorvella_core::runtime::Runtime rt(subscribers);
  std::vector<Tally> tallies(subscribers);
  for (auto _ : state) {
    std::optional<hub::Hub> h(std::in_place);
    std::vector<std::future<void>> done;
    for (int i = 0; i < subscribers; ++i) {
      done.push_back(asio::co_spawn(rt.executor(), read_all(h->subscribe(), tallies[i]), asio::use_future));
    }
    for (std::int64_t n = 0; n < events; ++n) h->send(event(n));
    h.reset();
    for (auto& d : done) d.get();
  }
  report(state, tallies);
}
BENCHMARK(to_4_coroutines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void nobody_listening(benchmark::State& state) {
  hub::Hub h;
  std::int64_t n = 0;
  for (auto _ : state) h.send(event(n++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(nobody_listening);

}  // namespace
