/*
 * Takes the browser's return from a sign-in on a local HTTP server and passes its code to the
 * waiting sign-in. `listen` binds the port, registers the routes and starts the server's thread;
 * `callback_checked` vets a "/cb" request and puts a `Hit` into `Hits`. The request's worker then
 * blocks on the promise inside that hit until the sign-in sets it, drops it or the wait runs out.
 * The `used` flag in `Listen`, shared by the requests, lets at most one of them hand over a hit.
 */
#include "core/account/loopback.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>

#include "core/account/oauth.hpp"

namespace quorvella_core::account::oauth {

namespace {

// Inclusive: a code of 2048 bytes passes, one of 2049 gets the neutral page.
constexpr std::size_t longest_code = 2048;
// A browser's idle connection holds a worker this long at most, so a stopped server ends soon.
constexpr time_t idle_seconds = 2;

CallbackPage neutral(int status = 200) { return CallbackPage{status, page(true)}; }

// Compares as unsigned char, so bytes from 0x80 up count as large values and fail instead of
// turning negative. An empty text passes; the caller's comparison with the expected host turns it
// down.
bool visible(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x21 || c > 0x7E)) return false;
  return true;
}

void respond(httplib::Response& res, const CallbackPage& a) {
  res.status = a.status;
  res.set_content(a.body, "text/html; charset=utf-8");
}

}  // namespace

// A refused hit is destroyed with the parameter, which breaks its promise. The bell rings after
// the lock is released, so a woken receiver can call `take` without waiting for this thread.
bool Hits::send(Hit hit) {
  {
    std::lock_guard g(mutex_);
    if (closed_ || queue_.size() >= capacity) return false;
    queue_.push_back(std::move(hit));
  }
  bell_->fire();
  return true;
}

// Oldest first. None means only that nothing waits now; `closed` tells whether more can come.
std::optional<Hit> Hits::take() {
  std::lock_guard g(mutex_);
  if (queue_.empty()) return std::nullopt;
  Hit h = std::move(queue_.front());
  queue_.pop_front();
  return h;
}

bool Hits::closed() const {
  std::lock_guard g(mutex_);
  return closed_;
}

void Hits::close() {
  // The hits are swapped out and destroyed on return, outside the lock. Destroying their promises
  // wakes the workers blocked in `callback_checked` with a `future_error`.
  std::deque<Hit> dropped;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  bell_->fire();
}

CallbackPage callback_checked(const std::optional<std::string>& host, const std::map<std::string, std::string>& query,
                              const Listen& listen) {
  // The Host must match to the character, port included, so a page that reaches this port under
  // another host name is turned away before its query is looked at.
  if (!host || !visible(*host) || *host != listen.host) return neutral(400);
  auto state = query.find("state");
  // A wrong state leaves `used` alone, so a stray request can't spend the one hand-over before the
  // real browser returns.
  if (state == query.end() || !same(state->second, listen.state)) return neutral();
  if (query.contains("error")) {
    // `exchange` gives the earlier value: the first request sees false and goes on, later ones see
    // true. Errors and codes share the flag, so whichever comes first settles the sign-in.
    if (listen.used->exchange(true)) return neutral();
    (void)listen.hits->send(Hit{Hit::Kind::error, {}, {}});
    return neutral();
  }
  auto code = query.find("code");
  if (code == query.end() || code->second.empty() || code->second.size() > longest_code) return neutral();
  if (listen.used->exchange(true)) return neutral();
  std::promise<Page> reply;
  // The future must be taken before the promise moves into the hit.
  std::future<Page> outcome = reply.get_future();
  if (!listen.hits->send(Hit{Hit::Kind::code, code->second, std::move(reply)})) return neutral();
  if (outcome.wait_for(listen.reply_wait) != std::future_status::ready) return neutral();
  try {
    return outcome.get() == Page::signed_in ? CallbackPage{200, page(false)} : neutral();
  } catch (const std::future_error&) {
    return neutral();  // the sign-in dropped the reply unsent
  }
}

std::string Loopback::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/cb", port_); }

Loopback::~Loopback() {
  // A moved-from `Loopback` has no server and nothing to stop.
  if (!server_) return;
  // The waiting hits go first, so no request is left waiting for a reply that can't come.
  hits_->close();
  server_->stop();
  // The thread owns what its workers use; it ends once they have finished.
  if (thread_.joinable()) thread_.detach();
}

quorvella_base::Outcome<Loopback, std::string> listen(std::string state, std::chrono::milliseconds reply_wait) {
  auto server = std::make_shared<httplib::Server>();
  // Cleared first, so that an error left by some earlier call isn't reported as the reason for a
  // failed bind.
  errno = 0;
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int e = errno;
    return e != 0 ? std::system_category().message(e) : std::string("could not resolve to any address");
  }
  auto hits = std::make_shared<Hits>(std::make_shared<runtime::Notice>());
  auto shared = std::make_shared<Listen>();
  shared->state = std::move(state);
  shared->host = fmt::format("127.0.0.1:{}", port);
  shared->hits = hits;
  shared->reply_wait = reply_wait;

  server->set_keep_alive_timeout(idle_seconds);
  server->set_read_timeout(idle_seconds, 0);
  server->Get("/cb", [shared](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> host;
    if (req.has_header("Host")) host = req.get_header_value("Host");
    std::map<std::string, std::string> query;
    for (const auto& [key, value] : req.params) query[key] = value;  // a repeated key: its last value
    respond(res, callback_checked(host, query, *shared));
  });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) { respond(res, neutral(405)); };
  server->Post("/cb", not_allowed);
  server->Put("/cb", not_allowed);
  server->Patch("/cb", not_allowed);
  server->Delete("/cb", not_allowed);
  server->Options("/cb", not_allowed);
  auto elsewhere = [](const httplib::Request&, httplib::Response& res) { respond(res, neutral(404)); };
  // Handlers are tried in the order they were registered, so these catch-all patterns must stay
  // after the "/cb" ones.
  server->Get(".*", elsewhere);
  server->Post(".*", elsewhere);
  server->Put(".*", elsewhere);
  server->Patch(".*", elsewhere);
  server->Delete(".*", elsewhere);
  server->Options(".*", elsewhere);
  // The framework's own answers (a request it can't read) get the page and the headers too.
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The 404, 405 and 400 answers made above already have a body and keep it.
    if (res.body.empty()) res.set_content(page(true), "text/html; charset=utf-8");
  });
  server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { guarded(res); });

  // The thread's copy of the pointer keeps the server alive after the `Loopback` is gone and the
  // thread is detached.
  std::thread thread([server] { server->listen_after_bind(); });
  // A stop before the loop runs would be lost: wait until it does.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server->is_running()) {
    if (std::chrono::steady_clock::now() > limit) {
      server->stop();
      thread.detach();
      return std::string("the sign-in listener didn't start");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Loopback(std::move(server), std::move(thread), std::move(hits), static_cast<std::uint16_t>(port));
}

void guarded(httplib::Response& res) {
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"cache-control", "no-store"},
           {"referrer-policy", "no-referrer"},
           {"content-security-policy", content_security_policy()}}) {
    // `set_header` adds to a multimap, so without the erase an existing header would be sent
    // twice.
    res.headers.erase(name);
    res.set_header(name, value);
  }
}

}  // namespace quorvella_core::account::oauth
