#pragma once
// The doorbell: the one notification socket ("/v1/live"). It carries no data; the server rings
// it when something the account sees changed, and the doorbell asks the engine whether to pull.
// Two tasks: the socket task (`run`), which owns the socket, pings it, reconnects after every
// loss with a randomised back-off and follows the token; and the watcher (`watch`), which looks
// every 2 s for a wake from sleep or a change of network. Both share `Live` with the `Handle`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/locks/locked.hpp"
#include "core/sync/handle.hpp"
#include "core/sync/live/bell.hpp"
#include "core/sync/live/socket.hpp"
#include "core/sync/net/transport.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_core::sync::live {

struct Times {
  std::chrono::milliseconds ping = std::chrono::seconds(25);        // "ping" this often
  std::chrono::milliseconds pong = std::chrono::seconds(10);        // allowed for its "pong"
  std::chrono::milliseconds after_poke = std::chrono::seconds(5);   // allowed after a poke's ping
  std::chrono::milliseconds spread = std::chrono::seconds(15);      // widest wait after a healthy end
};

// The doorbell's state, shared with the `Handle` and the sync loop.
struct Live {
  Bell poked;  // fired by `Handle::poke` after it counted
  Bell woke;   // fired by the watcher after it counted
  locks::Locked<Times> times;
  std::atomic<std::uint64_t> pokes{0};
  std::atomic<std::uint64_t> wakes{0};
  std::atomic<std::uint64_t> sockets{0};
  std::atomic<std::uint64_t> rings{0};
  std::atomic<bool> up{false};  // a socket is open
};

// Why one socket ended.
struct End {
  enum class Kind { lost, again, kicked, replaced };
  Kind kind = Kind::lost;
  bool by_server = false;  // lost: the server ended it (else a ping couldn't be sent)
  std::string debug() const;  // "Lost(true)", "Again", "Kicked", "Replaced"
  bool operator==(const End&) const = default;
};

// The clocks and waits the doorbell uses: this computer's, or a test's.
class Clock {
 public:
  virtual ~Clock() = default;
  // Stands still while the computer sleeps.
  virtual std::chrono::nanoseconds monotonic() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
  virtual std::uint64_t network() = 0;  // `net_signature`
  // A wait of the doorbell's own (back-off, the 10 s and 600 s waits, the spacing, the watcher's
  // 2 s); the socket's pings and pong deadlines run on the run-time's timers.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
  // The least second between two attempts.
  virtual boost::asio::awaitable<void> space(std::chrono::milliseconds d) { return sleep(d); }
};
std::shared_ptr<Clock> computer_clock();

struct Options {
  Settings socket;
  std::shared_ptr<Clock> clock = computer_clock();
};

// Starts the socket task and the watcher on the run-time, for the program's life; nothing when
// the base has no socket address. `handle.live` must be set.
bool start(runtime::Runtime& rt, const std::string& base, std::shared_ptr<net::AccessToken> token,
           worker::Handle handle, Options options);

// The socket task; never ends. It runs on a strand of its own, whatever executor it is spawned on.
boost::asio::awaitable<void> run(runtime::Runtime& rt, std::string url, std::shared_ptr<net::AccessToken> token,
                                 worker::Handle handle, Options options);
// The watcher; ends when `Live` is gone.
boost::asio::awaitable<void> watch(std::weak_ptr<Live> live, std::shared_ptr<Clock> clock);
// A close frame with 1000, at most 2 s; failures ignored.
boost::asio::awaitable<void> bye(Socket& socket);

}  // namespace quorvella_core::sync::live
