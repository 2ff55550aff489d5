// The agent host connection: 10,000 small requests in flight to the scripted fake host against
// the same requests one after another on the same process (the p99 of each is printed); and one
// 24 MB line each way against a raw read/write loop on the same kind of pipes (a bare line echo;
// cat, which echoes before the line's end, is printed beside it).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/assistant/host/child.hpp"
#include "core/assistant/host/supervisor.hpp"
#include "core/open/open.hpp"
#include "core/runs/runner.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace host = quorvella_core::assistant::host;
namespace qb = quorvella_bench;
using Clock = std::chrono::steady_clock;

constexpr int requests = 10'000;
constexpr std::size_t big = 24u << 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

asio::awaitable<double> in_flight(host::Supervisor s, std::vector<double>& latencies) {
  auto [tx, rx] = quorvella_core::runtime::oneshot<bool>();
  auto left = std::make_shared<std::atomic<int>>(requests);
  auto done = std::make_shared<quorvella_core::runtime::OneShotSender<bool>>(std::move(tx));
  latencies.assign(requests, 0);
  const auto t0 = Clock::now();
  auto one = [](host::Supervisor s, double* out, std::shared_ptr<std::atomic<int>> left,
                std::shared_ptr<quorvella_core::runtime::OneShotSender<bool>> done) -> asio::awaitable<void> {
    const auto t = Clock::now();
    auto r = co_await s.request("models", nullptr);
    if (!r) std::fprintf(stderr, "request failed: %s\n", r.error().to_string().c_str());
    *out = ms_since(t);
    if (--*left == 0) done->send(true);
  };
  for (int i = 0; i < requests; ++i) asio::co_spawn(co_await asio::this_coro::executor, one(s, &latencies[i], left, done), asio::detached);
  co_await rx.wait();
  co_return ms_since(t0);
}

asio::awaitable<double> one_by_one(host::Supervisor s, std::vector<double>& latencies) {
  latencies.clear();
  const auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t = Clock::now();
    auto r = co_await s.request("models", nullptr);
    if (!r) std::fprintf(stderr, "request failed: %s\n", r.error().to_string().c_str());
    latencies.push_back(ms_since(t));
  }
  co_return ms_since(t0);
}

asio::awaitable<double> big_line(host::Supervisor s) {
  boost::json::object params;
  params["data"] = std::string(big, 'x');
  const auto t0 = Clock::now();
  auto r = co_await s.request("models", std::move(params));
  if (!r || r.value().at("data").as_string().size() != big) std::fprintf(stderr, "the big line came back wrong\n");
  co_return ms_since(t0);
}

// The raw side of the long line: in the child, whole lines read and written back with bare
// read and write, as the host answers a line only once it has all of it.
constexpr const char* echo_mode = "QUORVELLA_HOST_BENCH_ECHO";

int echo_lines() {
  std::string line;
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    const std::size_t from = line.size();
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (std::memchr(line.data() + from, '\n', static_cast<std::size_t>(n)) == nullptr) continue;
    const std::size_t end = line.rfind('\n');
    for (std::size_t at = 0; at <= end;) {
      const ssize_t w = ::write(1, line.data() + at, end + 1 - at);
      if (w <= 0) return 1;
      at += static_cast<std::size_t>(w);
    }
    line.erase(0, end + 1);
  }
}

// One 24 MB line out and back on a child's pipes with bare read and write: one thread writes, this
// one reads. Through cat the line comes back while it is still being written; through the line
// echo only once it is all there.
double raw_loop(const std::filesystem::path& exe) {
  static constexpr std::string_view unset[] = {""};
  auto child = host::spawn_child(exe, unset);
  if (!child) std::exit(1);
  // A first short line, so the child has started before the clock does.
  char ping[2] = {'x', '\n'};
  if (::write(child.value().in.get(), ping, 2) != 2 || ::read(child.value().out.get(), ping, 2) != 2) std::exit(1);
  std::string out(big, 'x');
  out += '\n';
  const auto t0 = Clock::now();
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(child.value().in.get(), out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  std::string in;
  in.reserve(out.size());
  char buffer[8192];
  while (in.size() < out.size()) {
    const ssize_t n = ::read(child.value().out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  const double ms = ms_since(t0);
  writer.join();
  if (in != out) std::fprintf(stderr, "the raw line came back wrong\n");
  child.value().in = quorvella_base::Fd();
  host::reap_child(child.value().pid);
  return ms;
}

asio::awaitable<bool> ended(host::Supervisor s) {
  co_await s.terminate();
  co_return true;
}

}  // namespace

int main() {
  if (std::getenv(echo_mode)) return echo_lines();
  qb::Scratch scratch("host_bench");
  const std::string script = (scratch.path() / "script").string();
  { std::FILE* f = std::fopen(script.c_str(), "w"); std::fputs("models echo\n", f); std::fclose(f); }
  quorvella_core::runtime::Runtime rt;
  auto db = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!db) return 1;
  auto film = std::make_shared<quorvella_core::film::Film>(
      db.value(), quorvella_core::runs::Runner(db.value(), {}, rt.executor(), rt.blocking()), quorvella_core::hub::Hub());
  ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", "/dev/null", 1);
  host::Supervisor s(quorvella_test::paths::fake_host, film, {}, rt);
  std::vector<double> flight, serial;
  (void)rt.wait(one_by_one(s, serial));  // warm-up
  const double ours = *rt.wait(in_flight(s, flight));
  const double ref = *rt.wait(one_by_one(s, serial));
  qb::figure(fmt::format("10,000 small requests in flight (p99 {:.2f} ms)", p99(flight)),
             fmt::format("one after another, p99 {:.2f} ms", p99(serial)), {ours, qb::peak_kib()}, {ref, qb::peak_kib()});
  fmt::print("replies/s: in flight {:.0f}, one after another {:.0f}, {:.1f}x\n", requests / ours * 1000,
             requests / ref * 1000, ref / ours);
  (void)rt.wait(ended(s));

  ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", script.c_str(), 1);
  host::Supervisor echo(quorvella_test::paths::fake_host, film, {}, rt);
  (void)rt.wait(echo.process());
  const double line = *rt.wait(big_line(echo));
  ::setenv(echo_mode, "1", 1);
  const double raw = raw_loop(std::filesystem::read_symlink("/proc/self/exe"));
  ::unsetenv(echo_mode);
  const double cat = raw_loop("/bin/cat");
  const double mb = 2.0 * big / (1 << 20);
  qb::figure("a 24 MB line each way", "a raw line echo on the same pipes", {line, qb::peak_kib()}, {raw, qb::peak_kib()});
  fmt::print("MB/s: ours {:.0f}, raw line echo {:.0f}, {:.2f}x; cat, echoing as it reads, {:.0f}\n", mb / line * 1000,
             mb / raw * 1000, raw / line, mb / cat * 1000);
  (void)rt.wait(ended(echo));
  return 0;
}
