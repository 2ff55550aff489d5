#pragma once
// The loopback listener of one browser sign-in: a small HTTP server on 127.0.0.1 (a port the
// system picks) that takes the browser back on "/cb", hands the code over to the waiting sign-in
// exactly once, waits a while for its outcome and answers the browser a small page. Dropping the
// `Loopback` stops it; a browser coming back later finds nothing on the port.
//
// The server runs on a thread of its own (cpp-httplib's), each connection on one of its workers;
// a "/cb" request that handed a code over holds its worker until the reply comes (30 s at most).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "core/runtime/notice.hpp"

namespace httplib {
class Server;
struct Response;
}

namespace quorvella_core::account::oauth {

// What the sign-in tells the browser's tab.
enum class Page { signed_in, not_signed_in };

struct Hit {
  enum class Kind { code, error };
  Kind kind = Kind::error;
  std::string code;            // code only
  std::promise<Page> reply;    // code only; dropped unsent: the neutral page
};

// The hits from the server to the sign-in: at most 4 waiting, and a bell rung at each one and
// when the channel closes.
class Hits {
 public:
  explicit Hits(std::shared_ptr<runtime::Notice> bell) : bell_(std::move(bell)) {}
  // False when closed or full.
  bool send(Hit hit);
  std::optional<Hit> take();
  bool closed() const;
  // Drops what waits (their replies go unsent).
  void close();
  const std::shared_ptr<runtime::Notice>& bell() const { return bell_; }

 private:
  static constexpr std::size_t capacity = 4;
  mutable std::mutex mutex_;
  std::deque<Hit> queue_;
  bool closed_ = false;
  std::shared_ptr<runtime::Notice> bell_;
};

// Shared by every request of one server.
struct Listen {
  std::string state;
  std::string host;  // "127.0.0.1:{port}"
  std::shared_ptr<std::atomic<bool>> used = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Hits> hits;
  std::chrono::milliseconds reply_wait{30'000};
};

// What "/cb" answers the browser.
struct CallbackPage {
  int status = 200;
  std::string body;  // one of the two pages
};

// "/cb": the Host, the state, an error report, the code and the one hand-over, in that order.
// `query` holds each key's last value.
CallbackPage callback_checked(const std::optional<std::string>& host, const std::map<std::string, std::string>& query,
                              const Listen& listen);

// Every answer of the server, the framework's own among them: "cache-control" "no-store",
// "referrer-policy" "no-referrer" and the page's content security policy, replacing any others.
void guarded(httplib::Response& res);

class Loopback {
 public:
  Loopback(Loopback&&) noexcept = default;
  Loopback& operator=(Loopback&&) noexcept = delete;
  Loopback(const Loopback&) = delete;
  ~Loopback();

  std::string redirect_uri() const;  // "http://127.0.0.1:{port}/cb"
  std::uint16_t port() const { return port_; }
  Hits& hits() { return *hits_; }

 private:
  friend quorvella_base::Outcome<Loopback, std::string> listen(std::string state, std::chrono::milliseconds reply_wait);
  Loopback(std::shared_ptr<httplib::Server> server, std::thread thread, std::shared_ptr<Hits> hits, std::uint16_t port)
      : server_(std::move(server)), thread_(std::move(thread)), hits_(std::move(hits)), port_(port) {}

  std::shared_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<Hits> hits_;
  std::uint16_t port_ = 0;
};

// Starts the server for one sign-in expecting `state`; the system's reason when it can't.
quorvella_base::Outcome<Loopback, std::string> listen(std::string state,
                                                      std::chrono::milliseconds reply_wait = std::chrono::seconds(30));

}  // namespace quorvella_core::account::oauth
