/*
 * Serves HTTP, HTTPS and WebSockets on one loopback port, a coroutine for each connection.
 * Server::start builds an Impl (folder, store, the parts attached to it, credentials, listener),
 * and its threads begin last. From there accept hands a socket to session, which tells TLS from
 * plain, and serve reads the requests: a scripted Knob answers first, a socket upgrade goes to
 * live, and the rest goes to Impl::route, which asks the parts in turn. The Impl's mutex guards
 * the recorded requests and the scripts, which the Server's own methods reach from other threads
 * while connections run.
 */
#include "server/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/wire/stream.hpp"
#include "server/account.hpp"
#include "server/authority.hpp"
#include "server/blobs.hpp"
#include "server/folder.hpp"
#include "server/updates.hpp"
#include "server/generations.hpp"
#include "server/live.hpp"
#include "server/members.hpp"
#include "server/signin.hpp"
#include "server/routing.hpp"
#include "server/store.hpp"
#include "server/sync.hpp"
#include "server/workspaces.hpp"
#include "server/tokens.hpp"

namespace quorvella_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
namespace wire = quorvella_base::wire;
using asio::use_awaitable;
// With this token a co_await gives the error code as its first value and doesn't throw, so a
// connection that breaks is an ordinary branch in the code below.
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: tolower is undefined for the negative values a plain char can hold
  // for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// 64 MiB. The parser stops a longer body with an error that refusal_of turns into 413.
constexpr std::size_t body_limit = 64u << 20;
// 16,384 bytes for the whole head, not for one field; more is answered 431.
constexpr std::uint32_t header_limit = 16u << 10;
// Counted by serve once the head is parsed: 100 fields pass, 101 are refused with 431.
constexpr std::size_t most_fields = 100;
// serve sets this before it reads a head and not again before the body, so the wait for the next
// request, its head and its body share one 60 seconds. A write gets 60 of its own.
constexpr auto idle = std::chrono::seconds(60);

}  // namespace

// content_type is left at the struct's default; text() builds on this and replaces it.
Knob Knob::json(int status, std::string body) {
  Knob k;
  k.status = status;
  k.body = std::move(body);
  return k;
}

Knob Knob::text(int status, std::string body, std::string type) {
  Knob k = json(status, std::move(body));
  k.content_type = std::move(type);
  return k;
}

// The empty type makes serve and raw_head leave Content-Type out, rather than send it blank.
Knob Knob::empty(int status) { return text(status, {}, {}); }

// Returns the Knob so that calls can be chained. A name added twice stays twice in the list:
// raw_head writes both, while the usual answer goes through res.set, where the last one wins.
Knob& Knob::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Any case of the name will do, but the stored names must be lowercase already, as recorded()
// makes them. Of a repeated field the first value is given.
std::optional<std::string> Recorded::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// The order of the members is a rule: they are built from the top down, so a part handed to
// another's constructor (accounts and live to members, members to relay) stands above it.
struct Server::Impl {
  Options options;
  std::filesystem::path folder;  // the kept folder, or the temporary one of the CA
  // True without a folder in the options. The CA, the certificate and the token key are then made
  // for this run, store and blobs are opened without a path, and the folder is deleted at the end.
  bool temporary = false;
  // Stays -1 with a temporary folder, which isn't locked.
  int lock_fd = -1;
  std::unique_ptr<Store> store;
  // Filled by credentials(). signed_in, route and token_for use it unchecked, so it must be set
  // before the first connection is accepted.
  std::optional<Tokens> tokens;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Held by pointer so that the destructor can end it, with the coroutines it owns, while the
  // other members still exist.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  Live live;
  Accounts accounts;
  std::unique_ptr<SignIns> signins;
  Routing routing;
  Members members{accounts, live};
  Workspaces workspaces{accounts, live};
  Relay relay{members, workspaces, live};
  Blobs blobs;
  Generations generations{blobs, relay, members};

  // Guards requests and scripts, nothing else here. The record is written by the connections'
  // threads and read by whoever holds the Server.
  mutable std::mutex mutex;
  std::vector<Recorded> requests;
  // The answers for one method and path, with the count next_knob goes by. Scripting the same path
  // again starts a new list at 0.
  struct Script {
    std::vector<Knob> knobs;
    std::size_t served = 0;
  };
  std::map<std::pair<std::string, std::string>, Script> scripts;
  // Atomic because it is set from outside and read by the connections without the mutex.
  std::atomic<bool> update_required{false};

  ~Impl() {
    // The worker writes rows and rings doorbells: it ends before anything it uses.
    generations.stop();
    // Stop, then join: once the joins return no handler is running, and the context can be taken
    // apart. Don't destroy a Server from one of its own threads, which would wait for itself. A
    // start that failed part way comes through here too, with no threads yet.
    if (io) io->stop();
    for (auto& t : threads) t.join();
    // The sessions' coroutines go with the context, before anything they use.
    acceptor.reset();
    io.reset();
    if (lock_fd >= 0) ::close(lock_fd);
    if (temporary) {
      // The error is taken and dropped, as an exception must not leave a destructor.
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }

  // The match is exact, on the path without its query: a script for "/v1/a" answers "/v1/a?x=1"
  // but not "/v1/a/b". The lock is held through next_knob, since two connections may ask for the
  // same path at once.
  std::optional<Knob> knob_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find({method, path});
    if (it == scripts.end()) return std::nullopt;
    return next_knob(it->second.knobs, it->second.served);
  }

  void record(Recorded r) {
    // A person's server runs for days: it keeps the newest requests it was asked. The tests'
    // server in memory keeps them all.
    constexpr std::size_t kept = 10'000;
    // Unless the options say otherwise, bodies are kept by the temporary server and dropped by a
    // person's.
    if (!options.request_bodies.value_or(temporary)) r.body = {};
    std::lock_guard lock(mutex);
    // At 10,000 the oldest 5,000 go at once, so the newest 5,000 or more remain. Dropping one per
    // request would shift the whole vector every time.
    if (!temporary && requests.size() >= kept) requests.erase(requests.begin(), requests.begin() + kept / 2);
    requests.push_back(std::move(r));
  }

  // The API's checks: the protocol, the program and a token the server signed.
  std::variant<std::string, Knob> signed_in(const Recorded& r) const {
    // First of the checks, so a program that is too old hears 426 whatever its other headers hold.
    if (update_required) return Knob::json(426, R"({"error":"update_required"})");
    // A missing header compares unequal to "1" as well, so it is refused like a wrong one.
    if (r.header("x-quorvella-protocol") != "1") return Knob::json(401, R"({"error":"unknown protocol"})");
    auto app = r.header("x-quorvella-app");
    if (!app || app->empty()) return Knob::json(401, R"({"error":"no app version"})");
    auto auth = r.header("authorization");
    // The scheme is compared with its case and its one space, seven characters in all, which the
    // substr(7) below takes off.
    if (!auth || !auth->starts_with("Bearer ")) return Knob::json(401, R"({"error":"not signed in"})");
    // A token that names no session skips the check of ended sessions and counts until
    // tokens->check refuses it.
    auto holder = tokens->check(std::string_view(*auth).substr(7));
    // A signed-out session's access tokens end with it, not an hour later.
    if (!holder || (holder->session && accounts.ended(*holder->session)))
      return Knob::json(401, R"({"error":"token refused"})");
    return holder->user;
  }

  // The parts are asked in turn; one that returns nothing passes the request on, and 404 is left
  // when all have. The place in the order decides what is checked: the parts above signed_in are
  // reached without its checks, and those below get the user it found.
  Knob route(const Recorded& r) {
    if (auto a = signins->answer(r, accounts, *tokens)) return *a;
    if (auto a = accounts.answer(r, *tokens, options.token_life)) return *a;
    if (auto o = blobs.object(r)) return *o;
    if (!r.path.starts_with("/v1/")) return Knob::json(404, R"({"error":"not_found"})");
    // Asked ahead of signed_in although it is under /v1/, so the 426 of require_update doesn't
    // stand between an old program and its update.
    if (auto u = updates::answer(folder, r)) return *u;
    auto who = signed_in(r);
    if (auto* refusal = std::get_if<Knob>(&who)) return *refusal;
    // A server whose first account signed in before it kept one meets it here.
    routing.met(std::get<std::string>(who));
    if (auto g = generations.answer(std::get<std::string>(who), r.method, r.path, r.body)) return *g;
    if (auto g = routing.answer(std::get<std::string>(who), r.method, r.path, r.body)) return *g;
    if (auto m = members.answer(std::get<std::string>(who), r)) return *m;
    if (auto w = workspaces.answer(std::get<std::string>(who), r)) return *w;
    if (auto s = relay.answer(std::get<std::string>(who), r)) return *s;
    if (auto b = blobs.view_urls(std::get<std::string>(who), r)) return *b;
    if (auto b = blobs.saving(std::get<std::string>(who), r)) return *b;
    return Knob::json(404, R"({"error":"not_found"})");
  }
};

namespace {

Recorded recorded(const bhttp::request_header<>& head, std::string body, bool tls) {
  Recorded r;
  r.method = std::string(head.method_string());
  std::string_view target = head.target();
  // "/v1/a?x=1" gives the path "/v1/a" and the query "x=1". Without a "?" the position is npos,
  // and substr takes the whole target. Nothing is percent-decoded here.
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  // Names are lowered because Recorded::header compares them so; a repeated field keeps an entry
  // for each time.
  for (const auto& f : head) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  r.body = std::move(body);
  r.tls = tls;
  return r;
}

// Lingering for zero seconds makes close send a reset in place of the usual end and drops what
// wasn't sent yet. The client sees a broken connection, not an empty answer.
void reset(wire::Stream& stream) {
  auto& socket = stream.tcp().socket();
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Over TLS the goodbye is exchanged first, so the client can tell a finished stream from a cut
// one. Two seconds bound it, as the peer may not reply. Errors are ignored: the connection ends
// either way.
asio::awaitable<void> close(wire::Stream& stream) {
  if (stream.secure()) {
    stream.tcp().expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(tuple);
  }
  boost::system::error_code ec;
  stream.tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.tcp().close();
}

// Suspends the coroutine and blocks no thread. With forever it stays suspended until the
// io_context is destroyed, which takes the coroutine with it.
asio::awaitable<void> pause(std::chrono::milliseconds d, bool forever) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (forever)
    t.expires_at(asio::steady_timer::time_point::max());
  else
    t.expires_after(d);
  co_await t.async_wait(tuple);
}

// The answer's head as bytes, with a length of our own choosing (a short body claims more).
std::string raw_head(const Knob& k, std::size_t length, bool keep_alive) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(k.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", k.status, reason);
  if (!k.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", k.content_type);
  for (const auto& [name, value] : k.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", length);
  if (!keep_alive) out += "Connection: close\r\n";
  return out + "\r\n";
}

// The status a request the parser refused gets, as a real front end answers it; none when the
// connection itself failed (closed, reset, timed out), which nothing can be told.
std::optional<Knob> refusal_of(const boost::system::error_code& ec) {
  // The two limits must be tested before the category check below: they belong to the same
  // category and would be answered 400.
  if (ec == bhttp::error::body_limit) return Knob::json(413, R"({"error":"too_large"})");
  if (ec == bhttp::error::header_limit) return Knob::json(431, R"({"error":"headers_too_large"})");
  // These two are of the parser's category as well, but mean that the client left, between
  // requests or in the middle of one.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  // Comparing the category, not single codes, catches the parser's other complaints, such as a bad
  // method, version or field.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
    return Knob::json(400, R"({"error":"bad_request"})");
  return std::nullopt;
}

// Answers the refusal and ends the connection: what follows in it can't be read.
asio::awaitable<void> refuse(wire::Stream& stream, const Knob& answer) {
  spdlog::info("server: a request refused {}", answer.status);
  // The 11 is HTTP/1.1. The parser may have failed before it knew the request's version, so there
  // is none to echo.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
  res.set(bhttp::field::content_type, answer.content_type);
  res.body() = answer.body;
  res.keep_alive(false);
  res.prepare_payload();
  stream.tcp().expires_after(std::chrono::seconds(5));
  co_await bhttp::async_write(stream, res, tuple);
  if (!stream.secure()) {
    // What the client still sends is read and dropped for a moment: closing on unread bytes
    // resets the connection, and a reset can cost the client the answer before it reads it.
    boost::system::error_code ec;
    stream.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once, before the loop: one second bounds the whole draining, so a client that keeps
    // sending can't keep the coroutine.
    stream.tcp().expires_after(std::chrono::seconds(1));
    std::array<char, 16384> scratch;
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
      if (rec) break;
    }
  }
  co_await close(stream);
}

// One connection's requests, over either transport: HTTP's and the WebSocket's code is generated
// once for both.
asio::awaitable<void> serve(Server::Impl& s, wire::Stream& stream, beast::flat_buffer& buffer) {
  // Asked once, up front: the upgrade branch moves the stream away. The buffer comes from session
  // and lasts over the loop, since it may hold bytes read past one request that belong to the
  // next.
  bool tls = stream.secure();
  for (;;) {
    // A parser reads one message, so each round makes a new one and sets its limits again.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(header_limit);
    stream.tcp().expires_after(idle);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
    if (ec) {
      if (auto answer = refusal_of(ec)) co_await refuse(stream, *answer);
      co_return;
    }
    if (static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) > most_fields) {
      co_await refuse(stream, Knob::json(431, R"({"error":"headers_too_large"})"));
      co_return;
    }
    // Method and path are copied because the parser gives its message away below, while the log
    // lines still name them. The target view isn't valid after that.
    std::string method(parser.get().method_string());
    std::string_view target = parser.get().target();
    std::string path(target.substr(0, target.find('?')));
    auto knob = s.knob_for(method, path);
    // A scripted answer stands in front of the sockets too: a refusal, or silence.
    if (!knob && beast::websocket::is_upgrade(parser.get())) {
      // The stream's own deadline would cut a quiet socket after a minute, so it is lifted before
      // live takes the connection.
      stream.tcp().expires_never();
      Recorded r = recorded(parser.get(), {}, tls);
      s.record(r);
      spdlog::info("server: {} {} (socket)", r.method, r.path);
      // Either the user or a refusal. It isn't answered here: live.serve gets it with the request
      // and decides what the client hears.
      auto who = s.signed_in(r);
      co_await s.live.serve(std::move(stream), parser.release(), std::move(r), std::move(who));
      co_return;
    }
    // Must stand between head and body: the client is cut off while its body is unread, and the
    // request is recorded without one.
    if (knob && knob->reset == Knob::Reset::before_reading) {
      s.record(recorded(parser.get(), {}, tls));
      spdlog::info("server: {} {} reset", method, path);
      reset(stream);
      co_return;
    }
    // The same parser goes on from the head, so body_limit applies here and a body too long leaves
    // through refuse with 413.
    auto [rec, m] = co_await bhttp::async_read(stream, buffer, parser, tuple);
    if (rec) {
      if (auto answer = refusal_of(rec)) co_await refuse(stream, *answer);
      co_return;
    }
    auto request = parser.release();
    bool keep_alive = request.keep_alive();
    Recorded r = recorded(request, std::move(request.body()), tls);
    // A scripted answer replaces route altogether: no token is checked and no part sees the
    // request, so nothing changes in the store.
    Knob answer = knob ? *knob : s.route(r);
    // After route, which still needs r, and before the answer is sent: a client that has its
    // answer finds the request already in requests().
    s.record(std::move(r));
    // The request has had its full effect here, if route answered it; what the client misses is
    // the answer.
    if (answer.reset == Knob::Reset::after_reading) {
      spdlog::info("server: {} {} reset", method, path);
      reset(stream);
      co_return;
    }
    // The deadline is lifted for the wait and set anew before the write, so a delay longer than a
    // minute doesn't use up the time for sending.
    if (answer.hold || answer.delay.count() > 0) {
      stream.tcp().expires_never();
      co_await pause(answer.delay, answer.hold);
    }
    spdlog::info("server: {} {} {}", method, path, answer.status);
    // With a body of 10 bytes and short_by 5 the head says Content-Length: 15, 10 bytes follow and
    // the connection closes, which the client sees as an answer cut short. The head is written by
    // hand because prepare_payload would state the true length.
    if (answer.short_by > 0) {
      std::string bytes = raw_head(answer, answer.body.size() + answer.short_by, false) + answer.body;
      stream.tcp().expires_after(idle);
      co_await asio::async_write(stream, asio::buffer(bytes), tuple);
      co_await close(stream);
      co_return;
    }
    // The request's version is echoed, so an HTTP/1.0 client is answered in 1.0.
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), request.version()};
    if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    // Has to follow the body: it takes Content-Length from it, over a length a Knob's header may
    // have set.
    res.prepare_payload();
    stream.tcp().expires_after(idle);
    auto [wec, w] = co_await bhttp::async_write(stream, res, tuple);
    if (wec) co_return;
    if (!keep_alive) {
      co_await close(stream);
      co_return;
    }
  }
}

// One port serves both transports: the first bytes tell whether a TLS handshake is starting. They
// stay in the buffer, and a plain connection's serve parses them as the start of its first
// request.
asio::awaitable<void> session(Server::Impl& s, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // One deadline for the detection and the handshake together, so a client that connects and says
  // nothing is let go after 60 seconds.
  stream.expires_after(idle);
  auto [ec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, tuple);
  if (ec) co_return;
  if (!is_tls) {
    auto plain = wire::plain(std::move(stream));
    co_await serve(s, plain, buffer);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), s.tls);
  // The handshake's first bytes were already read into the buffer, so it gets them from there.
  // They are consumed afterwards, or serve would read them as HTTP.
  auto [hec, used] = co_await secure.async_handshake(asio::ssl::stream_base::server, buffer.data(), tuple);
  if (hec) co_return;
  buffer.consume(used);
  auto wired = wire::tls(std::move(secure));
  co_await serve(s, wired, buffer);
}

asio::awaitable<void> accept(Server::Impl& s) {
  for (;;) {
    // Every socket gets a strand of its own: the context runs on several threads, and the strand
    // keeps the handlers of one connection from running at the same time.
    auto [ec, socket] = co_await s.acceptor->async_accept(asio::make_strand(*s.io), tuple);
    // While the acceptor is open an error concerns one accept, and the loop goes on; a closed
    // acceptor ends it.
    if (ec) {
      if (!s.acceptor->is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Small messages go out at once, without waiting to be joined with later ones. If the option
    // can't be set the connection works all the same.
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken before the call below, whose arguments move the socket away in no order that can be
    // relied on.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(s, std::move(socket)), asio::detached);
  }
}

using Failed = std::string;

// The CA: kept in the folder (made at its first start), or made for this run. A folder holding
// only half of it is refused rather than given a new CA its clients don't trust.
quorvella_base::Outcome<authority::Pem, Failed> ca_of(Server::Impl& s) {
  auto cert_file = s.folder / "ca.pem";
  auto key_file = s.folder / "ca-key.pem";
  if (!s.temporary) {
    // Two layers: a failed outcome is a file that couldn't be read and stops the start, while an
    // empty value is a file that isn't there. Treating the first as the second would replace a CA
    // the clients trust.
    auto cert = folder::read(cert_file);
    if (!cert) return cert.error().to_string();
    auto key = folder::read(key_file);
    if (!key) return key.error().to_string();
    if (cert.value() && key.value()) return authority::Pem{*cert.value(), *key.value()};
    if (cert.value() || key.value()) return Failed("half of the CA is missing from " + s.folder.string());
  }
  auto ca = authority::make_ca();
  if (!ca) return ca.error();
  if (!s.temporary) {
    // The key goes first. If the start ends between the two writes, the next one finds a key
    // without its certificate and refuses the folder.
    auto w = folder::write_whole(key_file, ca.value().key, true);
    if (!w) return w.error().to_string();
  }
  // Written for a temporary server too, though its key isn't: ca_file() gives this path to the
  // clients that have to trust it.
  auto w = folder::write_whole(cert_file, ca.value().cert, false);
  if (!w) return w.error().to_string();
  return ca.value();
}

// The certificate the CA signed: kept beside it, or made for this run; made anew when its end is
// near.
quorvella_base::Outcome<authority::Pem, Failed> leaf_of(Server::Impl& s, const authority::Pem& ca) {
  auto cert_file = s.folder / "cert.pem";
  auto key_file = s.folder / "cert-key.pem";
  if (!s.temporary) {
    // Unlike the CA, a pair that is missing, halved or unreadable is simply made again: clients
    // trust the CA, so a new certificate under it changes nothing for them.
    auto cert = folder::read(cert_file);
    auto key = folder::read(key_file);
    if (cert && key && cert.value() && key.value() && authority::lasts(*cert.value()))
      return authority::Pem{*cert.value(), *key.value()};
  }
  auto leaf = authority::make_leaf(ca);
  if (!leaf) return leaf.error();
  if (!s.temporary) {
    auto a = folder::write_whole(key_file, leaf.value().key, true);
    if (!a) return a.error().to_string();
    auto b = folder::write_whole(cert_file, leaf.value().cert, false);
    if (!b) return b.error().to_string();
  }
  return leaf.value();
}

// The CA, the certificate and the token key.
quorvella_base::Outcome<void, Failed> credentials(Server::Impl& s) {
  auto ca = ca_of(s);
  if (!ca) return ca.error();
  auto leaf = leaf_of(s, ca.value());
  if (!leaf) return leaf.error();
  boost::system::error_code ec;
  // With these turned off, TLS 1.2 and later remain.
  s.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  // The server's own certificate must come first and its issuer after it; the TLS library takes
  // the first in the chain as the one the private key belongs to.
  std::string chain = leaf.value().cert + ca.value().cert;
  s.tls.use_certificate_chain(asio::buffer(chain), ec);
  // After the certificate, so that the library can find a key that doesn't match it now, not at
  // the first handshake.
  if (!ec) s.tls.use_private_key(asio::buffer(leaf.value().key), asio::ssl::context::pem, ec);
  if (ec) return Failed("the certificate can't be used: " + ec.message());

  // Used as it is by a temporary server, whose tokens mean nothing to the next run. With a kept
  // folder it is an offer, and the value folder::kept returns takes its place.
  std::string key = Tokens::new_key();
  if (!s.temporary) {
    auto k = folder::kept(s.folder / "token.key", true, [&]() -> folder::Outcome<std::string> { return quorvella_base::outcome::success(key); });
    if (!k) return k.error().to_string();
    key = k.value();
  }
  Clock clock = s.options.clock ? s.options.clock : Clock([] { return std::chrono::system_clock::now(); });
  // Before the tokens on purpose: key and clock are moved away in the next line, and blobs needs
  // the same two.
  s.blobs.open(s.temporary ? std::nullopt : std::optional(s.folder / "blobs"), key, clock);
  s.tokens.emplace(quorvella_base::Secret(std::move(key)), std::move(clock));
  return quorvella_base::outcome::success();
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: the unique_ptr in the header can't delete a type that is
// only declared.
Server::~Server() = default;

// The order carries the start: the store before the parts that attach to it, the hooks and
// credentials before any request, the port before the addresses made from it, the threads last.
// Failures return a message, and the Impl going out of scope undoes what was done: the lock is
// closed and a temporary folder removed.
quorvella_base::Outcome<std::unique_ptr<Server>, std::string> Server::start(Options options) {
  auto s = std::make_unique<Impl>();
  s->options = std::move(options);
  if (s->options.folder) {
    s->folder = *s->options.folder;
    // Ahead of every other step in the folder, so a start that can't have the lock leaves its
    // files alone.
    auto fd = folder::lock(s->folder);
    if (!fd) return fd.error().to_string();
    s->lock_fd = fd.value();
    std::error_code ec;
    std::filesystem::create_directories(s->folder / "blobs", ec);
    if (ec) return fmt::format("couldn't make {}: {}", (s->folder / "blobs").string(), ec.message());
    // The person's films, sessions and log are theirs alone, also those an older server left.
    for (const auto& dir : {s->folder, s->folder / "blobs"})
      if (::chmod(dir.c_str(), 0700) != 0) return fmt::format("couldn't keep {} private", dir.string());
    // Files not there yet are passed over; those made later are covered by the folder's 0700.
    for (const char* file : {"server.log", "server.db", "server.db-wal", "server.db-shm"})
      if (std::filesystem::exists(s->folder / file, ec)) ::chmod((s->folder / file).c_str(), 0600);
  } else {
    // TMPDIR counts when it is an absolute path; unset, empty or relative, it gives way to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") / "quorvella-server-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so pattern holds the real path
    // afterwards, and it makes the folder for this user alone.
    if (::mkdtemp(pattern.data()) == nullptr) return std::string("couldn't make a temporary folder");
    s->folder = pattern;
    // Set once the folder exists, as it allows the destructor to delete whatever folder names.
    s->temporary = true;
  }
  auto store = Store::open(s->temporary ? std::nullopt : std::optional(s->folder / "server.db"));
  if (!store) return store.error();
  s->store = std::move(store.value());
  s->accounts.attach(*s->store);
  if (auto routed = s->routing.attach(*s->store); !routed) return routed.error();
  if (auto kept = s->members.attach(*s->store); !kept) return kept.error();
  if (auto kept = s->workspaces.attach(*s->store); !kept) return kept.error();
  s->relay.attach(*s->store);
  // Members is built before workspaces and relay and can't be given them in its constructor, so it
  // reaches them through these hooks. The plain pointers hold because the Impl stays where it was
  // allocated, also when the Server takes it over.
  s->members.on_peers([w = &s->workspaces](const std::string& user) { return w->peers_of(user); });
  s->members.on_films_changed([r = &s->relay](const std::string& user) { r->films_changed(user); });
  if (auto kept = s->blobs.attach(*s->store); !kept) return kept.error();
  if (auto kept = s->generations.attach(*s->store); !kept) return kept.error();
  // A new session is where routing meets an account, and the first one met may become the studio's
  // owner.
  s->accounts.on_session([w = &s->workspaces, r = &s->routing](const std::string& user) {
    r->met(user);
    w->signed_in(user);
  });
  s->live.admit([m = &s->members](const std::string& user, const std::string& project) { return m->admits(user, project); });
  // The person's name as their account has it, else their address.
  s->live.name([a = &s->accounts](const std::string& user) {
    auto p = a->person(user);
    if (!p) return user;
    return p->name && !p->name->empty() ? *p->name : p->email;
  });
  // Fills tokens and the TLS context, which the first connection will need.
  auto made = credentials(*s);
  if (!made) return made.error();

  boost::system::error_code ec;
  s->acceptor = std::make_unique<tcp::acceptor>(*s->io);
  // Loopback, so other machines can't connect. Port 0 lets the system pick one, which is why the
  // port is read back from the acceptor below.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), s->options.port);
  s->acceptor->open(at.protocol(), ec);
  // Has to come before bind: a restart can then take the same port while connections of the last
  // run are still winding down.
  if (!ec) s->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor->bind(at, ec);
  if (!ec) s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fmt::format("couldn't listen on 127.0.0.1:{}: {}", s->options.port, ec.message());
  s->port = s->acceptor->local_endpoint().port();
  // Both parts hand out addresses under this base, so it waits for the real port. Clients may
  // connect from listen on, but they queue until accept runs.
  s->accounts.set_base(fmt::format("https://127.0.0.1:{}", s->port));
  s->blobs.set_base(fmt::format("https://127.0.0.1:{}", s->port));
  // A film's files are its people's: nobody's under an id no film has.
  s->blobs.admit([m = &s->members](const std::string& user, const std::string& project) {
    return m->role_of(user, project).has_value();
  });
  s->blobs.writes([m = &s->members](const std::string& user, const std::string& project) {
    // Someone with no role has no value here and can't write; a viewer can read, by the rule
    // above, but not write; every other role can do both.
    auto role = m->role_of(user, project);
    return role && *role != "viewer";
  });
  // Sign-up is open by default for a server with a kept folder and closed for a temporary one,
  // unless the options say so.
  auto signins = SignIns::open(SignIns::Settings{
      s->temporary ? std::nullopt : std::optional(s->folder / "users.json"), s->options.sign_up.value_or(!s->temporary),
      s->options.client_id, s->options.token_life});
  if (!signins) return signins.error();
  s->signins = std::move(signins).value();
  // Before the threads: the pending accept gives the context work, and run() returns at once from
  // a context that has none.
  asio::co_spawn(s->acceptor->get_executor(), accept(*s), asio::detached);
  // At least one thread, also when the options say 0. Requests are handled from here on, so
  // whatever they use must be set above.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s->options.threads); ++i)
    s->threads.emplace_back([io = s->io.get()] { io->run(); });
  spdlog::info("server: listening on 127.0.0.1:{}", s->port);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::base() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }
// The same port as base(): session tells the two apart by the first bytes.
std::string Server::plain_base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
// For a temporary server the file goes with the Server, so a client has to load it before that.
std::filesystem::path Server::ca_file() const { return impl_->folder / "ca.pem"; }

// Signs a user in without the sign-in pages. The account counts as met, so the first user given a
// token may become the studio's owner. If the store can't keep the user that is logged, and the
// token is made all the same.
std::string Server::token_for(std::string_view user) {
  auto kept = impl_->store->add_user(user);
  if (!kept) spdlog::warn("server: {}", kept.error());
  impl_->routing.met(std::string(user));
  return impl_->tokens->mint(user, impl_->options.token_life);
}

bool Server::has_user(std::string_view user) const { return impl_->store->has_user(user); }

// Gives the refresh token, or an empty string when no session could be made, so callers have to
// test for it.
std::string Server::session_for(std::string_view user, std::string_view email, std::optional<std::string> name) {
  auto given = impl_->accounts.session_for(user, email, std::move(name));
  return given ? given->refresh_token : std::string();
}
std::string Server::picture_url(std::string_view user) const { return impl_->accounts.picture_url(user); }
std::size_t Server::live_sessions() const { return impl_->accounts.live_sessions(); }

// In plain HTTP, so a browser that doesn't know the server's CA can open it.
std::string Server::authorize_url() const { return plain_base() + "/authorize"; }
void Server::allow_sign_up(bool on) { impl_->signins->allow_sign_up(on); }
void Server::code_length(std::size_t n) { impl_->signins->code_length(n); }
bool Server::add_user(const std::string& email, const std::string& password, std::optional<std::string> name) {
  return impl_->signins->add_user(email, password, std::move(name));
}

// Replaces the list for this method and path and starts it from the beginning; an empty list takes
// the script away, and route answers again. The path is given without a query.
void Server::script(const std::string& method, const std::string& path, std::vector<Knob> knobs) {
  std::lock_guard lock(impl_->mutex);
  if (knobs.empty())
    impl_->scripts.erase({method, path});
  else
    impl_->scripts[{method, path}] = Impl::Script{std::move(knobs), 0};
}

// Takes effect at the next check in signed_in; sockets already open aren't touched here.
void Server::require_update(bool on) { impl_->update_required = on; }

std::string Server::put_blob(std::string_view bytes) { return impl_->blobs.put(bytes); }
void Server::add_media(const std::string& project, const std::string& hash, const std::string& size,
                       const std::string& blob, std::string mime) {
  impl_->blobs.add_item(project, hash, size, blob, std::move(mime));
}
void Server::add_media_file(const std::string& project, const std::string& rel, const std::string& blob,
                            std::string mime) {
  impl_->blobs.add_file(project, rel, blob, std::move(mime));
}
void Server::address_knobs(const std::string& project, const std::string& item, AddressKnobs knobs) {
  impl_->blobs.knobs(project, item, std::move(knobs));
}
std::size_t Server::blob_gets() const { return impl_->blobs.gets(); }
// The reference, like the one sync() gives, is good for as long as the Server lives.
Blobs& Server::blobs() { return impl_->blobs; }

// A copy made under the lock, since the connections go on recording while the caller looks through
// it.
std::vector<Recorded> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The method must match whole, the path by its start: "/v1/routing" counts "/v1/routing/mine" too.
// Requests refused while being read aren't recorded and don't count, and with a kept folder the
// number can fall when record() drops the oldest.
std::size_t Server::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const Recorded& r) {
    return r.method == method && r.path.starts_with(path_prefix);
  }));
}

namespace {

// ring("head", "a", 7) gives {"t":"head","p":"a","h":7}. A project or head that isn't given leaves
// its key out, rather than sending null.
std::string ring(std::string_view t, const std::optional<std::string>& project, std::optional<std::int64_t> head) {
  boost::json::object o;
  o["t"] = t;
  if (project) o["p"] = *project;
  if (head) o["h"] = *head;
  return quorvella_base::json::write(o);
}

}  // namespace

void Server::ring_head(const std::string& project, std::int64_t head) {
  impl_->live.to_doorbells({ring("head", project, head)});
}
// Names the user as the second argument, where ring_head passes none, and sends no project.
void Server::ring_user(const std::string& user, std::int64_t head) {
  impl_->live.to_doorbells({ring("user", std::nullopt, head)}, user);
}
void Server::ring_people(const std::string& project) { impl_->live.to_doorbells({ring("people", project, std::nullopt)}); }
void Server::doorbell_text(std::string text) { impl_->live.to_doorbells({std::move(text)}); }
// The braces hold, in order, a text, a close code and a flag to drop the connection; the text is
// empty where one of the others is meant.
void Server::doorbell_close(std::uint16_t code) { impl_->live.to_doorbells({{}, code}); }
void Server::doorbell_drop() { impl_->live.to_doorbells({{}, std::nullopt, true}); }
void Server::room_close(const std::string& project, std::uint16_t code) { impl_->live.to_rooms({{}, code}, project); }
void Server::withhold_pongs(bool on) { impl_->live.withhold_pongs(on); }
std::size_t Server::pings() const { return impl_->live.pings(); }
// In the calls to live, false asks for the doorbells and true for the rooms.
std::size_t Server::doorbells_opened() const { return impl_->live.opened(false); }
bool Server::wait_doorbells(std::size_t total, std::chrono::milliseconds limit) const {
  return impl_->live.wait_opened(false, total, limit);
}
std::size_t Server::rooms_opened() const { return impl_->live.opened(true); }
std::size_t Server::rooms_open() const { return impl_->live.open_now(true); }
std::vector<Heard> Server::room_heard() const { return impl_->live.heard(); }
bool Server::wait_rooms(std::size_t total, std::chrono::milliseconds limit) const {
  return impl_->live.wait_opened(true, total, limit);
}

void Server::add_film(const std::string& project, const std::string& owner, std::optional<Workspace> workspace) {
  impl_->members.add_film(project, owner, std::move(workspace));
}

void Server::add_member(const std::string& project, const std::string& user, const std::string& role) {
  impl_->members.add_member(project, user, role);
}

std::string Server::workspaces_of(const std::string& user) {
  return quorvella_base::json::write(impl_->workspaces.of(user));
}
void Server::allow_workspaces(bool on) { impl_->workspaces.allow_creation(on); }
bool Server::workspaces_allowed() const { return impl_->workspaces.creation_allowed(); }

void Server::routing_routes(std::string routes) { impl_->routing.set_routes(std::move(routes)); }
void Server::studio_owners(std::vector<std::string> users) { impl_->routing.set_owners(std::move(users)); }

Relay& Server::sync() { return impl_->relay; }

// These scripts belong to generations and are apart from those by method and path, which answer in
// serve before route is called.
void Server::script(Call call, const std::string& intent, std::vector<Knob> knobs) {
  impl_->generations.script(call, intent, std::move(knobs));
}
void Server::script_all(Call call, std::vector<Knob> knobs) { impl_->generations.script_all(call, std::move(knobs)); }
void Server::know(const std::string& intent) { impl_->generations.know(intent); }
void Server::hold(const std::string& intent, bool on) { impl_->generations.hold(intent, on); }
void Server::fail(const std::string& intent, std::optional<std::string> message) {
  impl_->generations.fail(intent, std::move(message));
}
void Server::price(std::optional<double> usd) { impl_->generations.price(usd); }
std::optional<std::string> Server::press_state(const std::string& intent, std::chrono::milliseconds wait) {
  return impl_->generations.state(intent, wait);
}
std::optional<std::vector<std::string>> Server::finish(const std::string& intent, const std::vector<GenResult>& results) {
  return impl_->generations.finish(intent, results);
}

}  // namespace quorvella_server
