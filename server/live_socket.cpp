// The live sockets' WebSocket, over either transport: its code, the costliest of the server to
// compile, is generated here alone, once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include "base/wire/stream.hpp"
#include "server/live.hpp"

namespace quorvella_server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The header only names this type, so the sources that include it needn't see Beast's WebSocket
// stream.
struct Live::Socket {
  websocket::stream<quorvella_base::wire::Stream> ws;
};

// Runs a socket's whole life: refuse or accept, join, read and write until either side ends,
// leave. The refusals are tried in order, and a refusal already in `who` wins, so `who` is read as
// a user id only once it is known to hold one.
boost::asio::awaitable<void> Live::serve(quorvella_base::wire::Stream stream,
                                         beast::http::request<beast::http::string_body> request, Recorded recorded,
                                         std::variant<std::string, Knob> who) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  bool film = recorded.path == "/v1/live/film";
  std::optional<Knob> refusal;
  if (auto* k = std::get_if<Knob>(&who)) refusal = *k;
  if (!refusal && recorded.path != "/v1/live" && !film) refusal = Knob::json(404, R"({"error":"not_found"})");
  std::string project;
  if (!refusal && film) {
    auto at = recorded.query.find("p=");
    // The film must be the first parameter: "p=f1&x=1" has its "&" at 4, so 2 characters from
    // index 2 give "f1". Without an "&" the count is huge and substr stops at the end.
    if (recorded.query.starts_with("p=")) project = recorded.query.substr(2, recorded.query.find('&') - 2);
    if (at == std::string::npos || project.empty()) refusal = Knob::json(404, R"({"error":"no film"})");
    if (!refusal && admits_ && !admits_(std::get<std::string>(who), project))
      refusal = Knob::json(403, R"({"error":"not_member"})");
  }
  // Refusals go out before the handshake, while an HTTP status can still be sent.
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
  Socket socket{websocket::stream<quorvella_base::wire::Stream>(std::move(stream))};
  auto& ws = socket.ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Set before the accept, since it is the accept that writes the handshake response.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "quorvella-server"); }));
  auto [ec] = co_await ws.async_accept(request, tuple);
  if (ec) co_return;
  // The peer takes this coroutine's executor as its strand. Its queue has no lock, so that
  // executor must run one handler at a time.
  auto peer = std::make_shared<Peer>(co_await boost::asio::this_coro::executor);
  peer->user = std::get<std::string>(who);
  peer->film = film;
  peer->project = project;
  joined(peer);
  // Pushed straight into the queue: pushes from other threads are posted and can't run before this
  // coroutine next suspends, so "hello" is the first message sent.
  peer->queue.push_back({film ? hello(peer) : std::string(R"({"t":"hello"})")});
  // A removal between the handshake and joining found no one here to close: ask again.
  if (film && admits_ && !admits_(peer->user, project)) peer->push({{}, std::uint16_t{4004}});
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other, and both have finished before this resumes, so they
  // can borrow `socket` and `peer` by reference.
  co_await (reader(socket, peer) || writer(socket, peer));
  left(peer);
}

boost::asio::awaitable<void> Live::reader(Socket& socket, const std::shared_ptr<Peer>& peer) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto& ws = socket.ws;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    // Without this the next message would be appended to this one.
    buffer.consume(n);
    if (!ws.got_text()) continue;
    if (text == "ping") {
      // Counted even while pongs are withheld.
      ++pings_;
      if (!withhold_) {
        // No post is needed, as the reader already runs on the strand.
        peer->queue.push_back({"pong"});
        peer->wake.cancel();
      }
      continue;
    }
    if (!peer->film) continue;
    {
      // The scope releases the lock before heard takes the same non-recursive mutex. The text is
      // recorded as it came, even when it doesn't parse.
      std::lock_guard lock(mutex_);
      heard_.push_back(Heard{peer->project, peer->user, peer->device, text, std::chrono::steady_clock::now()});
    }
    boost::system::error_code jec;
    auto parsed = boost::json::parse(text, jec);
    // Text that isn't JSON is dropped and the socket stays open.
    if (!jec) heard(peer, parsed);
  }
}

// Sends the queue in order, one write at a time, as a WebSocket stream allows only one at once.
boost::asio::awaitable<void> Live::writer(Socket& socket, const std::shared_ptr<Peer>& peer) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto& ws = socket.ws;
  for (;;) {
    while (!peer->queue.empty()) {
      Peer::Out out = std::move(peer->queue.front());
      peer->queue.pop_front();
      if (out.drop) {
        auto& tcp = ws.next_layer().tcp().socket();
        boost::system::error_code ignored;
        // A linger of zero makes the close reset the connection and discard unsent data, so the
        // other side sees it break off.
        tcp.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        tcp.close(ignored);
        co_return;
      }
      // A close ends the writer: whatever is queued behind it is never sent.
      if (out.close) {
        co_await ws.async_close(websocket::close_reason(*out.close), tuple);
        co_return;
      }
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(boost::asio::buffer(out.text), tuple);
      if (ec) co_return;
    }
    // The timer never runs out by itself; a push cancels it. No wake is lost, because nothing else
    // runs on the strand between finding the queue empty and starting the wait.
    peer->wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await peer->wake.async_wait(tuple);
  }
}

}  // namespace quorvella_server
