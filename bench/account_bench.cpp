// The transport's token source with a fresh token: `SessionToken::headers` awaited by 8
// coroutines on 8 workers at once, against a string copy under a plain mutex awaited the same
// way (a coroutine answering the same headers); timed in turns, medians of 11.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_clock.hpp"
#include "core/account/session_token.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace account = quorvella_core::account;
using quorvella_core::sync::net::Headers;

constexpr int threads = 8;
constexpr int calls = 100'000;
constexpr int runs = 11;

class NoSecrets final : public account::Secrets {
 public:
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view) const override {
    return quorvella_base::outcome::success(std::optional<std::string>());
  }
  quorvella_base::Outcome<void, std::string> set(std::string_view, std::string_view) const override {
    return quorvella_base::outcome::success();
  }
  quorvella_base::Outcome<void, std::string> remove(std::string_view) const override {
    return quorvella_base::outcome::success();
  }
};

// The reference: the token copied under a mutex, answered as the same headers.
struct Plain {
  std::mutex mutex;
  std::string token;
  asio::awaitable<std::optional<Headers>> headers() {
    std::string copy;
    {
      std::lock_guard g(mutex);
      copy = token;
    }
    co_return Headers{{"authorization", "Bearer " + copy}};
  }
};

template <class Source>
asio::awaitable<std::size_t> ask(Source& source) {
  std::size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    auto h = co_await source.headers();
    bytes += h ? (*h)[0].second.size() : 0;
  }
  co_return bytes;
}

template <class Source>
double once_ms(quorvella_core::runtime::Runtime& rt, Source& source) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::size_t>> done;
  for (int t = 0; t < threads; ++t) done.push_back(asio::co_spawn(rt.executor(), ask(source), asio::use_future));
  for (auto& d : done) benchmark::DoNotOptimize(d.get());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Both sides timed in turns, so a change of the machine's load falls on both alike; the
// median of each.
template <class Ours, class Reference>
std::pair<quorvella_bench::Side, quorvella_bench::Side> in_turns(quorvella_core::runtime::Runtime& rt, Ours& ours,
                                                                 Reference& reference) {
  (void)once_ms(rt, ours);
  (void)once_ms(rt, reference);
  std::vector<double> times[2];
  for (int i = 0; i < runs; ++i) {
    times[0].push_back(once_ms(rt, ours));
    times[1].push_back(once_ms(rt, reference));
  }
  return {{quorvella_bench::median(times[0]), quorvella_bench::peak_kib()},
          {quorvella_bench::median(times[1]), quorvella_bench::peak_kib()}};
}

}  // namespace

int main() {
  namespace qb = quorvella_bench;
  char folder[] = "/tmp/quorvella-account-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  quorvella_core::runtime::Runtime rt(threads);
  const std::string token(600, 't');  // about the length of a signed access token
  {
    auto a = account::Account::make(rt, account::CloudConfig{}, std::make_shared<NoSecrets>(), folder, "", std::nullopt,
                                    {});
    {
      auto s = a->state().locked();
      s->phase = account::Phase::signed_in;
      s->user = account::folders::Profile{"u1", "ada@example.com", std::nullopt, std::nullopt, std::nullopt};
      s->refresh_token = "rt";
      s->access_token = token;
      s->refresh_at = quorvella_core::db::Instant::max();
    }
    account::SessionToken source;
    source.bind(a);
    Plain plain;
    plain.token = token;
    const auto [ours, reference] = in_turns(rt, source, plain);
    qb::figure("SessionToken::headers, 8 x 100,000 from 8 workers, a fresh token",
               "a string copy under a std::mutex, awaited the same way", ours, reference);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
