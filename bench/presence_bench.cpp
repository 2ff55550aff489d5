// One film room, ten other devices moving their cursors at 100 Hz each (1,000 cur messages a
// second) for 10 s, on the local server over TLS: the film room task's 99th percentile from a
// cursor's send to its `cursors` event and the CPU of the threads it runs on, against a bare Beast
// client in the same room reading the same stream on the same kind of socket (TLS, one thread)
// and parsing every message. Both listen at once, so they meet the same load.
//
// Two rounds: with the task's 50 ms gathering of cursors set to nothing (every cur is an event, so
// the time is the path's alone), then as the program runs it (50 ms), where the CPU is the
// program's and the time includes the gathering.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/hub/hub.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/live/socket.hpp"
#include "server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace film = quorvella_core::sync::film;
namespace hub = quorvella_core::hub;
namespace live = quorvella_core::sync::live;
namespace net = quorvella_core::sync::net;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int devices = 10;
constexpr auto every = 10ms;      // 100 Hz
constexpr int per_device = 1000;  // 10 s
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
const std::string project = "film-1";
const std::string version = "0.4.5";

// When each cursor was sent, by its number (its x).
class Stamps {
 public:
  Stamps() : at_(4 * devices * per_device) {}
  std::int64_t stamp() {
    auto n = next_.fetch_add(1);
    at_[static_cast<std::size_t>(n)].store(now());
    return n;
  }
  // Milliseconds since cursor `n` was sent; negative for a number never sent.
  double since(double x) const {
    auto n = static_cast<std::int64_t>(x);
    if (n < 0 || n >= next_.load()) return -1;
    return static_cast<double>(now() - at_[static_cast<std::size_t>(n)].load()) / 1e6;
  }
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
  }

 private:
  std::vector<std::atomic<std::int64_t>> at_;
  std::atomic<std::int64_t> next_{0};
};

// Latencies in ms, from any thread, taken out per round.
class Times {
 public:
  void add(double ms) {
    std::lock_guard lock(mutex_);
    v_.push_back(ms);
  }
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(v_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<double> v_;
};

double thread_cpu_ms(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double cpu_ms(const std::vector<pthread_t>& threads) {
  double sum = 0;
  for (auto t : threads) sum += thread_cpu_ms(t);
  return sum;
}

// The run-time's threads: its workers and the live sockets' own. One job per thread, each held
// until all have started. A mutex and a condition held by every job rather than a latch on the
// stack: a job still waking when this returned slept on in the freed counter, holding a worker
// for the whole run.
std::vector<pthread_t> threads_of(quorvella_core::runtime::Runtime& rt) {
  struct Met {
    std::mutex mutex;
    std::condition_variable all;
    std::vector<pthread_t> threads;
  };
  const auto n = rt.workers() + 1;
  auto met = std::make_shared<Met>();
  auto one = [met, n] {
    std::unique_lock lock(met->mutex);
    met->threads.push_back(pthread_self());
    met->all.notify_all();
    met->all.wait(lock, [&] { return met->threads.size() >= n; });
  };
  for (std::size_t i = 0; i + 1 < n; ++i) asio::post(rt.executor(), one);
  asio::post(rt.net_executor(), one);
  std::unique_lock lock(met->mutex);
  met->all.wait(lock, [&] { return met->threads.size() >= n; });
  return met->threads;
}

class Token final : public net::AccessToken {
 public:
  Token(quorvella_server::Server& server, std::string user) : server_(server), user_(std::move(user)) {}
  asio::awaitable<std::optional<net::Headers>> headers() override {
    co_return net::Headers{{"authorization", "Bearer " + server_.token_for(user_)}};
  }
  asio::awaitable<bool> refresh() override { co_return true; }

 private:
  quorvella_server::Server& server_;
  std::string user_;
};

std::string user(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// One other device: a cur every 10 ms from `t0` on; what it hears is dropped.
asio::awaitable<bool> device(live::Socket& socket, int i, steady::time_point t0, Stamps& stamps) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int k = 0; k < per_device; ++k) {
    timer.expires_at(t0 + k * every + i * (every / devices));
    co_await timer.async_wait(tuple);
    while (socket.take()) {
    }
    std::string text = fmt::format(R"({{"t":"cur","c":"canvas:1","x":{},"y":1,"s":[]}})", stamps.stamp());
    if (!co_await socket.send(std::move(text))) co_return false;
  }
  co_return true;
}

// The reference: a bare Beast client in the room, on a thread of its own.
class Reference {
 public:
  Reference(quorvella_server::Server& server, const Stamps& stamps, Times& times)
      : server_(server), stamps_(stamps), times_(times) {}

  void start() {
    auto ready = std::make_shared<std::promise<bool>>();
    auto done = ready->get_future();
    asio::co_spawn(io_, read(ready), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    if (!done.get()) throw std::runtime_error("the reference couldn't join the room");
  }
  void stop() {
    io_.stop();
    thread_.join();
  }
  pthread_t thread() { return thread_.native_handle(); }

 private:
  asio::awaitable<void> read(std::shared_ptr<std::promise<bool>> ready) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.load_verify_file(server_.ca_file().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io_, tls);
    SSL* ssl = ws.next_layer().native_handle();
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server_.port());
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(at, tuple);
    if (cec) co_return ready->set_value(false);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tuple);
    if (hec) co_return ready->set_value(false);
    const std::string bearer = "Bearer " + server_.token_for(user(99));
    ws.set_option(websocket::stream_base::decorator([&bearer](websocket::request_type& req) {
      req.set(std::string(net::protocol_header), std::string(net::protocol));
      req.set(std::string(net::app_header), version);
      req.set("authorization", bearer);
    }));
    auto [wec] =
        co_await ws.async_handshake(fmt::format("127.0.0.1:{}", server_.port()), "/v1/live/film?p=" + project, tuple);
    if (wec) co_return ready->set_value(false);
    ready->set_value(true);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, tuple);
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      boost::system::error_code jec;
      auto v = boost::json::parse(text, jec);
      const auto* o = jec ? nullptr : v.if_object();
      if (o == nullptr) continue;
      const auto* t = o->if_contains("t");
      const auto* x = o->if_contains("x");
      if (t != nullptr && t->is_string() && t->get_string() == "cur" && x != nullptr && x->is_number())
        if (double ms = stamps_.since(x->to_number<double>()); ms >= 0) times_.add(ms);
    }
  }

  quorvella_server::Server& server_;
  const Stamps& stamps_;
  Times& times_;
  asio::io_context io_;
  std::thread thread_;
};

struct Round {
  std::vector<double> ours, reference;
  double ours_cpu = 0, reference_cpu = 0;
  std::size_t events = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The program's run-time threads (2 unless told): with one, no handler wakes another thread.
  const std::size_t workers_wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  if (workers_wanted == 0) {
    std::fprintf(stderr, "usage: presence_bench [workers, at least 1]\n");
    return 2;
  }
  quorvella_bench::Scratch scratch("presence");
  auto started = quorvella_server::Server::start();
  if (!started) {
    std::fprintf(stderr, "the server didn't start: %s\n", started.error().c_str());
    return 1;
  }
  auto& server = *started.value();
  auto db = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!db) {
    std::fprintf(stderr, "no database: %s\n", db.error().to_string().c_str());
    return 1;
  }
  const live::Settings settings{version, server.ca_file().string()};
  const std::string base = server.base();
  Stamps stamps;

  // The ten other devices, on a run-time of their own.
  quorvella_core::runtime::Runtime senders_rt(2);
  std::vector<std::unique_ptr<live::Socket>> others;
  for (int i = 0; i < devices; ++i) {
    Token token(server, user(i));
    auto headers = senders_rt.wait(token.headers());
    auto url = film::film_url(base, project);
    auto opened = senders_rt.wait(live::connect(*url, **headers, settings));
    if (!opened || !*opened) {
      std::fprintf(stderr, "device %d couldn't join: %s\n", i, opened ? opened->error().debug().c_str() : "stopped");
      return 1;
    }
    others.push_back(std::move(opened->value()));
  }

  Times reference_times;
  Reference reference(server, stamps, reference_times);
  reference.start();

  // The program's side: its run-time, hub and the window's listener.
  quorvella_core::runtime::Runtime rt(workers_wanted);
  const auto threads = threads_of(rt);
  hub::Hub events;
  Times ours_times;
  std::atomic<std::size_t> cursor_events{0};
  auto rx = events.subscribe();
  std::thread window([&] {
    for (;;) {
      auto r = rx.recv();
      auto* e = std::get_if<hub::AppEvent>(&r);
      if (e == nullptr) continue;
      if (const auto* p = e->get_if<hub::events::PeopleHere>(); p != nullptr && p->project_id == "stop") return;
      const auto* c = e->get_if<hub::events::Cursors>();
      if (c == nullptr) continue;
      ++cursor_events;
      for (const auto& cursor : c->cursors)
        if (cursor.place)
          if (double ms = stamps.since(cursor.x); ms >= 0) ours_times.add(ms);
    }
  });

  std::vector<Round> rounds;
  for (auto gather : {0ms, 50ms}) {
    auto wish = std::make_shared<film::FilmLive>();
    wish->times.locked()->cursor_every = gather;
    wish->here(project, boost::json::value{{"id", "t1"}, {"media", "images"}}, "canvas:1");
    live::Options options{settings, live::computer_clock()};
    const auto opened = server.rooms_opened();
    film::start(rt, base, std::make_shared<Token>(server, user(98)), db.value(), events, wish, options);
    if (!server.wait_rooms(opened + 1)) {
      std::fprintf(stderr, "the task didn't join the room\n");
      return 1;
    }
    std::this_thread::sleep_for(500ms);  // its hello is read
    ours_times.take();
    reference_times.take();
    cursor_events = 0;

    Round round;
    const double ours_cpu = cpu_ms(threads);
    const double reference_cpu = thread_cpu_ms(reference.thread());
    const auto t0 = steady::now() + 100ms;
    std::vector<std::future<bool>> moving;
    for (int i = 0; i < devices; ++i)
      moving.push_back(asio::co_spawn(senders_rt.executor(),
                                      device(*others[static_cast<std::size_t>(i)], i, t0, stamps), asio::use_future));
    for (auto& m : moving)
      if (!m.get()) {
        std::fprintf(stderr, "a device's socket failed\n");
        return 1;
      }
    std::this_thread::sleep_for(gather + 200ms);  // the last ones arrive
    round.ours_cpu = cpu_ms(threads) - ours_cpu;
    round.reference_cpu = thread_cpu_ms(reference.thread()) - reference_cpu;
    round.ours = ours_times.take();
    round.reference = reference_times.take();
    round.events = cursor_events.load();
    rounds.push_back(std::move(round));
    wish->here(std::nullopt, std::nullopt, std::nullopt);  // this task leaves the room
    std::this_thread::sleep_for(300ms);
  }

  events.send(hub::events::PeopleHere{"stop", {}});
  window.join();
  reference.stop();

  const char* names[] = {"no gathering", "50 ms gathering"};
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    if (r.ours.empty() || r.reference.empty()) {
      std::fprintf(stderr, "%s: nothing measured\n", names[i]);
      return 1;
    }
    const double ours = quorvella_bench::p99(r.ours);
    const double ref = quorvella_bench::p99(r.reference);
    std::printf(
        "%s: p99 send→cursors %.2f ms vs bare Beast %.2f ms = %.2fx (%zu values in %zu events; %zu read); "
        "CPU %.0f ms vs %.0f ms = %.2fx\n",
        names[i], ours, ref, ours / ref, r.ours.size(), r.events, r.reference.size(), r.ours_cpu, r.reference_cpu,
        r.ours_cpu / r.reference_cpu);
  }
  return 0;
}
