/*
 * Keeps a socket to the server open and turns what arrives on it into wake-ups of the sync loop.
 * `start` spawns two coroutines that share `Live`: `watch` notices sleep and network changes, and
 * `run` drives `Task::loop`, which connects, stays in `session` while the socket lasts, and picks
 * the next wait from the `End` it returns. Pokes and wake-ups reach the task as a counter and a
 * bell, the counter raised first, so a session can tell a fresh ring from one kept from before it
 * began.
 */
#include "core/sync/live/live.hpp"

#include <time.h>

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/live/own_strand.hpp"

namespace quorvella_core::sync {

void worker::Handle::poke() const {
  // The count goes up before the bell rings: a session woken in between would find the count
  // unchanged, take the ring for an old one and drop it.
  wake.notify();
  if (live) {
    live->pokes.fetch_add(1);
    live->poked.notify();
  }
}

}  // namespace quorvella_core::sync

namespace quorvella_core::sync::live {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr milliseconds no_headers_wait = 10s;
constexpr milliseconds old_app_wait = 600s;
constexpr milliseconds replaced_wait = 600s;
// The least time between the starts of two connection attempts, whatever ended the last one.
constexpr milliseconds spacing = 1s;
constexpr milliseconds first_step = 500ms;
constexpr milliseconds widest_step = 30s;
constexpr milliseconds healthy = 30s;
constexpr milliseconds watch_every = 2s;
constexpr std::chrono::seconds wake_slack = 10s;

class ComputerClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() override {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);  // not CLOCK_BOOTTIME: it must stand still in sleep
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  std::uint64_t network() override { return net_signature(); }
  asio::awaitable<void> sleep(milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    // With `tuple` the timer's error comes back as a value, so a sleep cut short returns instead
    // of throwing.
    co_await t.async_wait(tuple);
  }
};

std::mt19937_64& random_source() {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

milliseconds random_upto(milliseconds most) {
  return milliseconds(std::uniform_int_distribution<std::int64_t>(0, most.count())(random_source()));
}

// One of 0 to n - 1, each as likely.
std::size_t random_below(std::size_t n) {
  // `n` must be at least 1: for 0, `n - 1` wraps round to the largest size.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_source());
}

// What a session may find ready when it looks.
enum class Event { message, tick, poked, woke, no_pong };

// The next back-off: from 0.5 s, each between the previous (at most 30 s) and twice it.
milliseconds next_backoff(milliseconds prev) {
  // Zero means no failure to build on. From 0 the result is 500 to 1000 ms; from 45 s the base is
  // cut to 30 s, giving 30 to 60 s.
  milliseconds base = prev.count() == 0 ? first_step : std::min(prev, widest_step);
  return base + random_upto(base);
}

End lost(bool by_server) { return End{End::Kind::lost, by_server}; }
End again() { return End{End::Kind::again, false}; }

// A close without a code, or with one not listed here, counts as lost by the server.
End by_close(std::optional<std::uint16_t> code) {
  if (code == 4000) return End{End::Kind::replaced, false};
  if (code == 4001) return again();
  if (code == 4003) return End{End::Kind::kicked, false};
  return lost(true);
}

// `prev` is the last back-off, zero after a healthy socket. `refreshed` says that a token refresh
// was already tried since a socket last opened.
struct Task {
  runtime::Runtime& rt;
  std::string url;
  std::shared_ptr<net::AccessToken> token;
  worker::Handle handle;
  Options options;
  Live& live;
  milliseconds prev{0};
  bool refreshed = false;

  // A wait that a poke or a wake-up cuts short (and takes).
  asio::awaitable<void> wait(milliseconds d) {
    // `ready` leaves the permits, so both are taken afterwards, whichever side won; one left
    // behind would end the next wait at once.
    co_await (options.clock->sleep(d) || live.poked.ready() || live.woke.ready());
    live.poked.try_take();
    live.woke.try_take();
  }

  // Until the token source gives headers other than `old`.
  asio::awaitable<void> new_token(const net::Headers& old) {
    // Looks again every 10 s, or sooner on a poke or wake-up. Having no headers at all doesn't
    // count as new ones.
    for (;;) {
      co_await wait(no_headers_wait);
      auto h = co_await token->headers();
      if (h && *h != old) co_return;
    }
  }

  // A ring: the engine is asked on the blocking pool; when it can't tell, it pulls.
  asio::awaitable<void> ring(const std::string& project, std::int64_t head) {
    bool pull = true;
    if (handle.news) {
      // The job holds its own share of the news object and copies of the arguments, so they last
      // as long as the job does on the pool.
      auto news = handle.news;
      auto job = [news, project, head] { return news->behind(project, head); };
      try {
        pull = co_await runtime::spawn_blocking(rt.blocking(), job);
      } catch (...) {
        pull = true;
      }
    }
    if (pull) handle.wake.notify();
  }

  asio::awaitable<void> heard(const std::string& text) {
    auto parsed = quorvella_base::json::parse_strict(text);
    if (!parsed) co_return;  // not JSON: nothing
    const boost::json::value& v = parsed.value();
    const boost::json::object* o = v.if_object();
    // `t` can be non-null just when `o` is, which is what lets the two lambdas below use `o`
    // unchecked; call them after the test of `t`.
    const boost::json::value* t = o != nullptr ? o->if_contains("t") : nullptr;
    auto text_of = [&](const char* key) -> const boost::json::string* {
      const auto* f = o->if_contains(key);
      return f != nullptr ? f->if_string() : nullptr;
    };
    auto int_of = [&](const char* key) -> std::optional<std::int64_t> {
      const auto* f = o->if_contains(key);
      // A number written as 7.0 is parsed as a double and gives none, so its message falls through
      // to the full pass at the end.
      if (f != nullptr && f->is_int64()) return f->get_int64();
      return std::nullopt;
    };
    if (t != nullptr && t->is_string()) {
      const auto& kind = t->get_string();
      if (kind == "hello") co_return;
      if (kind == "head" && text_of("p") && int_of("h")) {
        live.rings.fetch_add(1);
        // `ring` keeps a reference to the string across its await, so the string has to live in
        // this frame.
        std::string project(*text_of("p"));
        co_await ring(project, *int_of("h"));
        co_return;
      }
      if (kind == "user" && int_of("h")) {
        live.rings.fetch_add(1);
        const std::string account;
        co_await ring(account, *int_of("h"));
        co_return;
      }
      if (kind == "people" && text_of("p")) {
        live.rings.fetch_add(1);
        // Called directly on this task, so the session handles nothing else until it returns.
        if (handle.news) handle.news->people_changed(std::string(*text_of("p")));
        co_return;
      }
    }
    // Something we don't know: the loop looks for itself.
    live.rings.fetch_add(1);
    handle.wake.notify();
  }

  asio::awaitable<End> session(Socket& socket, const net::Headers& opened_with) {
    // A copy for the whole session: times changed meanwhile count from the next socket.
    Times times = *live.times.locked();
    auto ex = co_await asio::this_coro::executor;
    auto clock_now = [] { return std::chrono::steady_clock::now(); };
    const std::string ping = "ping";
    auto next_ping = clock_now() + times.ping;
    std::optional<std::chrono::steady_clock::time_point> pong_due;
    const std::uint64_t pokes_at_start = live.pokes.load();
    const std::uint64_t wakes_at_start = live.wakes.load();
    // Listening from here on: a ring while an event is handled ends the next wait at once.
    Wakes wakes(ex, {socket.arrived(), live.poked, live.woke});
    std::optional<Socket::Message> message;  // taken off the socket, not handled yet
    for (;;) {
      // A message is taken when the last one has been handled, so one that loses the draw below
      // waits here for a later round and keeps its order.
      if (!message) message = socket.take();
      const auto now = clock_now();
      // One of the events ready is taken, each as likely as the others: a server that keeps
      // talking would otherwise keep the pings, the pong deadline and the token check waiting.
      std::array<Event, 5> ready{};
      std::size_t n = 0;
      if (message) ready[n++] = Event::message;
      if (now >= next_ping) ready[n++] = Event::tick;
      if (live.poked.rung()) ready[n++] = Event::poked;
      if (live.woke.rung()) ready[n++] = Event::woke;
      if (pong_due && now >= *pong_due) ready[n++] = Event::no_pong;
      if (n == 0) {
        // Sleeps to the nearer deadline: with a ping due in 20 s and a pong in 5 s, the wait ends
        // after 5 s at the latest.
        co_await wakes.wait(pong_due ? std::min(*pong_due, next_ping) : next_ping);
        continue;
      }
      switch (ready[n == 1 ? 0 : random_below(n)]) {
        case Event::message: {
          auto m = std::move(*message);
          message.reset();
          using Kind = Socket::Message::Kind;
          if (m.kind == Kind::text) {
            if (m.data == "pong")
              pong_due.reset();
            else
              co_await heard(m.data);
          } else if (m.kind == Kind::close) {
            co_return by_close(m.code);
          } else if (m.kind == Kind::ended) {
            co_return lost(true);
          }
          break;
        }
        case Event::tick: {
          next_ping = now + times.ping;  // a late tick is not made up
          // The socket was opened with the old headers, so once they change or are gone it is
          // closed and the loop connects with the current ones.
          auto h = co_await token->headers();
          if (!h || *h != opened_with) {
            co_await bye(socket);
            co_return again();
          }
          if (!co_await socket.send(ping)) co_return lost(false);
          // A deadline already running is left alone. Moving it with each ping would let a silent
          // server put it off for ever when pings come faster than the pong time.
          if (!pong_due) pong_due = clock_now() + times.pong;
          break;
        }
        case Event::poked: {
          live.poked.try_take();
          if (live.pokes.load() == pokes_at_start) break;  // a wake-up kept from before this socket
          // A poke wants a working socket now, so a failed send here ends in `again`, with no
          // back-off, unlike the failed send of a tick.
          if (!co_await socket.send(ping)) co_return again();
          auto due_by = clock_now() + times.after_poke;
          // A poke can bring the pong deadline forward but not push it back: 8 s left and an
          // `after_poke` of 3 s give 3 s, while 2 s left stay 2 s.
          pong_due = pong_due ? std::min(*pong_due, due_by) : due_by;
          break;
        }
        case Event::woke: {
          live.woke.try_take();
          if (live.wakes.load() == wakes_at_start) break;
          co_await bye(socket);
          co_return again();
        }
        case Event::no_pong: {
          spdlog::info("doorbell: no pong; a new socket");
          co_return again();
        }
      }
    }
  }

  asio::awaitable<void> loop() {
    // Set one spacing back, so the first attempt starts at once.
    auto last_start = options.clock->monotonic() - std::chrono::nanoseconds(spacing);
    for (;;) {
      auto since = options.clock->monotonic() - last_start;
      if (since < spacing) co_await options.clock->space(std::chrono::duration_cast<milliseconds>(spacing - since));
      last_start = options.clock->monotonic();

      auto headers = co_await token->headers();
      if (!headers) {
        co_await wait(no_headers_wait);
        continue;
      }
      auto opened = co_await connect(url, *headers, options.socket);
      if (!opened) {
        const Refused& r = opened.error();
        const auto* status = r.status();
        if (status && status->status == 426) {
          co_await wait(old_app_wait);
        } else if (status && status->status == 401) {
          // The first 401 asks for a refresh and tries again. Another before a socket opens means
          // the refresh didn't help, so the task waits for different headers instead of repeating
          // the request.
          if (refreshed) {
            co_await new_token(*headers);
          } else {
            refreshed = true;
            if (!co_await token->refresh()) co_await new_token(*headers);
          }
        } else {
          milliseconds delay = next_backoff(prev);
          // The server's longer wait wins and becomes `prev`: after a `retry_after` of 120 s the
          // next back-off is drawn from 30 to 60 s.
          if (status && status->retry_after && *status->retry_after > delay) delay = *status->retry_after;
          prev = delay;
          spdlog::debug("doorbell: no socket refused={} wait_ms={}", r.debug(), delay.count());
          co_await wait(delay);
        }
        continue;
      }
      refreshed = false;
      live.up = true;
      live.sockets.fetch_add(1);
      // A full pass on every new socket picks up news from the time when none was open.
      handle.wake.notify();
      auto up_since = options.clock->monotonic();
      End end = co_await session(*opened.value(), *headers);
      // The socket is freed before the waits below, which can last ten minutes.
      opened.value().reset();
      live.up = false;
      auto up_for = options.clock->monotonic() - up_since;
      bool was_healthy = up_for >= healthy;
      // After 30 s up the earlier failures are forgotten. A socket that keeps dropping sooner
      // leaves `prev` growing, so the waits widen although each connect succeeds.
      if (was_healthy) prev = 0ms;
      spdlog::debug("doorbell: socket ended end={} up_s={}", end.debug(),
                    std::chrono::duration_cast<std::chrono::seconds>(up_for).count());
      switch (end.kind) {
        case End::Kind::again: break;
        case End::Kind::kicked:
          handle.wake.notify();
          co_await new_token(*headers);
          break;
        case End::Kind::replaced:
          spdlog::info("doorbell: another copy of the app took this computer's socket; waiting");
          co_await wait(replaced_wait);
          break;
        case End::Kind::lost: {
          // Read before `prev` moves on. The first loss by the server waits a random part of
          // `spread`, so that clients dropped together don't return together; later losses, and
          // those on this side, use the back-off.
          bool from_zero = prev.count() == 0;
          milliseconds next = next_backoff(prev);
          prev = next;
          milliseconds spread = live.times.locked()->spread;
          co_await wait(from_zero && end.by_server ? random_upto(spread) : next);
          break;
        }
      }
    }
  }
};

}  // namespace

std::string End::debug() const {
  switch (kind) {
    case Kind::lost: return by_server ? "Lost(true)" : "Lost(false)";
    case Kind::again: return "Again";
    case Kind::kicked: return "Kicked";
    case Kind::replaced: return "Replaced";
  }
  return "Lost(true)";
}

std::shared_ptr<Clock> computer_clock() { return std::make_shared<ComputerClock>(); }

asio::awaitable<void> bye(Socket& socket) { co_await socket.bye(); }

asio::awaitable<void> run(runtime::Runtime& rt, std::string url, std::shared_ptr<net::AccessToken> token,
                          worker::Handle handle, Options options) {
  // Refers to the shared object and not to the pointer, so it stays valid when `handle` moves into
  // the task, which then keeps the object alive.
  Live& live = *handle.live;
  Task task{rt, std::move(url), std::move(token), std::move(handle), std::move(options), live};
  co_await on_own_strand(task.loop());
}

asio::awaitable<void> watch(std::weak_ptr<Live> weak, std::shared_ptr<Clock> clock) {
  auto wall = clock->wall();
  auto mono = clock->monotonic();
  auto net = clock->network();
  for (;;) {
    co_await clock->sleep(watch_every);
    // Holds a share of `Live` for the rest of this round alone, so the watcher doesn't keep it
    // alive and ends at the first look after its last owner is gone.
    auto live = weak.lock();
    if (!live) co_return;
    auto wall_now = clock->wall();
    auto mono_now = clock->monotonic();
    auto net_now = clock->network();
    auto walked = wall_now > wall ? std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now - wall)
                                  : std::chrono::nanoseconds(0);
    // The monotonic clock stands still in sleep while the wall clock goes on: 62 s of wall time
    // against 2 s is over the 12 s allowed, so the computer slept. Setting the clock forward by as
    // much looks the same; setting it back counts as 0.
    bool woke = walked > (mono_now - mono) + wake_slack;
    bool moved = net_now != net;
    if (woke || moved) {
      spdlog::info("doorbell: the computer woke or its network changed wake={}", woke);
      live->wakes.fetch_add(1);
      live->woke.notify();
    }
    // The readings move on every round, so one sleep or network change is reported once.
    wall = wall_now;
    mono = mono_now;
    net = net_now;
  }
}

bool start(runtime::Runtime& rt, const std::string& base, std::shared_ptr<net::AccessToken> token,
           worker::Handle handle, Options options) {
  auto url = ws_url(base);
  if (!url || !handle.live) return false;
  // Spawned first, since the next call moves `handle` and `options` away. Both coroutines are
  // detached, and `run` keeps a reference to `rt`, which must outlive it.
  asio::co_spawn(rt.net_executor(), watch(handle.live, options.clock), asio::detached);
  asio::co_spawn(rt.net_executor(), run(rt, std::move(*url), std::move(token), std::move(handle), std::move(options)),
                 asio::detached);
  return true;
}

}  // namespace quorvella_core::sync::live
