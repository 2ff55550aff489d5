#pragma once
// The server's live sockets: the doorbell ("/v1/live": "hello", "pong", rings) and the film
// rooms ("/v1/live/film?p=": members, their tabs and cursors). Each open socket is a `Peer`
// whose writes go through its own queue on its strand, so the bus and the room can hand it
// messages from any thread. Only the server's own sources include this (it brings in Beast).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "server/server.hpp"

namespace quorvella_server {

// One open socket as the bus and the rooms see it.
struct Peer : std::enable_shared_from_this<Peer> {
  struct Out {
    std::string text;
    std::optional<std::uint16_t> close = std::nullopt;  // a close frame with this code
    bool drop = false;                                   // the connection ends without a close frame
  };

  Peer(boost::asio::any_io_executor ex) : strand(ex), wake(ex) {}

  // From any thread.
  void push(Out out);

  boost::asio::any_io_executor strand;
  std::string user;
  bool film = false;
  std::string project;  // film rooms
  std::string device;   // film rooms: "d"
  int colour = 0;
  // The member as the room last heard it: {u, d, name, colour, tab, c}; on the room's lock.
  boost::json::value member;

  // On the strand only.
  std::deque<Out> queue;
  boost::asio::steady_timer wake;
};

class Live {
 public:
  // Serves one upgrade request: a refusal as an HTTP answer, else the socket until it ends.
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream, boost::beast::http::request<boost::beast::http::string_body> request,
                                     Recorded recorded, std::variant<std::string, Knob> who);

  // To every doorbell socket (of one user, when `user` is set).
  void to_doorbells(const Peer::Out& out, const std::optional<std::string>& user = std::nullopt);
  // To every film room socket (of one film, when `project` is set; of one user, when `user` is).
  void to_rooms(const Peer::Out& out, const std::optional<std::string>& project = std::nullopt,
                const std::optional<std::string>& user = std::nullopt);
  // Who may open a film's room (user, film); unset: everyone signed in. Set before serving.
  void admit(std::function<bool(const std::string&, const std::string&)> rule) { admits_ = std::move(rule); }
  // The name a room shows for a user; unset: the user id. Set before serving.
  void name(std::function<std::string(const std::string&)> rule) { names_ = std::move(rule); }

  void withhold_pongs(bool on) { withhold_ = on; }
  std::size_t opened(bool film) const;
  bool wait_opened(bool film, std::size_t total, std::chrono::milliseconds limit) const;
  std::size_t open_now(bool film) const;
  std::size_t pings() const { return pings_; }
  std::vector<Heard> heard() const;

 private:
  template <class Socket>
  boost::asio::awaitable<void> reader(Socket& ws, const std::shared_ptr<Peer>& peer);
  template <class Socket>
  boost::asio::awaitable<void> writer(Socket& ws, const std::shared_ptr<Peer>& peer);

  void joined(const std::shared_ptr<Peer>& peer);
  void left(const std::shared_ptr<Peer>& peer);
  // A film member's message: relayed to the others of its room.
  void heard(const std::shared_ptr<Peer>& peer, const boost::json::value& message);
  std::string hello(const std::shared_ptr<Peer>& peer);

  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  std::vector<std::weak_ptr<Peer>> peers_;
  std::size_t doorbells_opened_ = 0;
  std::size_t rooms_opened_ = 0;
  std::uint64_t devices_ = 0;
  std::atomic<bool> withhold_{false};
  std::atomic<std::size_t> pings_{0};
  std::vector<Heard> heard_;  // on `mutex_`
  std::function<bool(const std::string&, const std::string&)> admits_;
  std::function<std::string(const std::string&)> names_;
};

template <class Stream>
boost::asio::awaitable<void> Live::serve(Stream& stream,
                                         boost::beast::http::request<boost::beast::http::string_body> request,
                                         Recorded recorded, std::variant<std::string, Knob> who) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  bool film = recorded.path == "/v1/live/film";
  std::optional<Knob> refusal;
  if (auto* k = std::get_if<Knob>(&who)) refusal = *k;
  if (!refusal && recorded.path != "/v1/live" && !film) refusal = Knob::json(404, R"({"error":"not_found"})");
  std::string project;
  if (!refusal && film) {
    auto at = recorded.query.find("p=");
    if (recorded.query.starts_with("p=")) project = recorded.query.substr(2, recorded.query.find('&') - 2);
    if (at == std::string::npos || project.empty()) refusal = Knob::json(404, R"({"error":"no film"})");
    if (!refusal && admits_ && !admits_(std::get<std::string>(who), project))
      refusal = Knob::json(403, R"({"error":"not_member"})");
  }
  if (refusal) {
    beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(refusal->status),
                                                        request.version()};
    if (!refusal->content_type.empty()) res.set(beast::http::field::content_type, refusal->content_type);
    for (const auto& [name, value] : refusal->headers) res.set(name, value);
    res.body() = refusal->body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await beast::http::async_write(stream, res, tuple);
    co_return;
  }
  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "quorvella-server"); }));
  auto [ec] = co_await ws.async_accept(request, tuple);
  if (ec) co_return;
  auto peer = std::make_shared<Peer>(co_await boost::asio::this_coro::executor);
  peer->user = std::get<std::string>(who);
  peer->film = film;
  peer->project = project;
  joined(peer);
  peer->queue.push_back({film ? hello(peer) : std::string(R"({"t":"hello"})")});
  // A removal between the handshake and joining found no one here to close: ask again.
  if (film && admits_ && !admits_(peer->user, project)) peer->push({{}, std::uint16_t{4004}});
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (reader(ws, peer) || writer(ws, peer));
  left(peer);
}

template <class Socket>
boost::asio::awaitable<void> Live::reader(Socket& ws, const std::shared_ptr<Peer>& peer) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple);
    if (ec) co_return;
    std::string text = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(n);
    if (!ws.got_text()) continue;
    if (text == "ping") {
      ++pings_;
      if (!withhold_) {
        peer->queue.push_back({"pong"});
        peer->wake.cancel();
      }
      continue;
    }
    if (!peer->film) continue;
    {
      std::lock_guard lock(mutex_);
      heard_.push_back(Heard{peer->project, peer->user, peer->device, text, std::chrono::steady_clock::now()});
    }
    boost::system::error_code jec;
    auto parsed = boost::json::parse(text, jec);
    if (!jec) heard(peer, parsed);
  }
}

template <class Socket>
boost::asio::awaitable<void> Live::writer(Socket& ws, const std::shared_ptr<Peer>& peer) {
  namespace websocket = boost::beast::websocket;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    while (!peer->queue.empty()) {
      Peer::Out out = std::move(peer->queue.front());
      peer->queue.pop_front();
      if (out.drop) {
        auto& socket = boost::beast::get_lowest_layer(ws).socket();
        boost::system::error_code ignored;
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      if (out.close) {
        co_await ws.async_close(websocket::close_reason(*out.close), tuple);
        co_return;
      }
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(boost::asio::buffer(out.text), tuple);
      if (ec) co_return;
    }
    peer->wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await peer->wake.async_wait(tuple);
  }
}

// The sockets over each kind of connection are generated once, in live_plain.cpp and
// live_tls.cpp, each compiled alone: they are the costliest code of the server to compile.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
extern template boost::asio::awaitable<void> Live::serve<PlainStream>(
    PlainStream&, boost::beast::http::request<boost::beast::http::string_body>, Recorded, std::variant<std::string, Knob>);
extern template boost::asio::awaitable<void> Live::serve<TlsStream>(
    TlsStream&, boost::beast::http::request<boost::beast::http::string_body>, Recorded, std::variant<std::string, Knob>);

}  // namespace quorvella_server
