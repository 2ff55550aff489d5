// An open WebSocket and the upgrade that opens it, over either transport: the WebSocket stream's
// code, the costliest of the core to compile, is generated here alone, once.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/wire/stream.hpp"
#include "core/sync/live/bell.hpp"
#include "core/sync/live/socket_parts.hpp"

namespace quorvella_core::sync::live::parts {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WS = websocket::stream<quorvella_base::wire::Stream>;

// The owner's handle to a socket whose work happens on the strand. `reader` queues what comes in
// and rings `arrived`; `take` empties the queue from whatever thread the owner runs on; `send` and
// `bye` spawn their work on the strand and wait for it.
class Open final : public Socket {
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  static constexpr auto bye_limit = std::chrono::seconds(2);

  // Shared, because the reader, a running write or the posted close may still need it after the
  // `Open` is gone; each holds its own pointer.
  struct State {
    State(Strand s, std::shared_ptr<void> k, quorvella_base::wire::Stream stream)
        : strand(s), keep(std::move(k)), ws(std::move(stream)) {}
    Strand strand;
    std::shared_ptr<void> keep;  // the TLS configuration: outlives the stream that uses it
    // Declared after `keep`: members are destroyed in reverse order, so the stream goes before the
    // configuration it uses.
    WS ws;
    // Guards `messages` alone, which the strand fills and the owner's thread empties.
    std::mutex mutex;
    std::deque<Message> messages;
    Bell arrived;
  };

 public:
  Open(Strand strand, std::shared_ptr<void> keep, quorvella_base::wire::Stream stream)
      : s_(std::make_shared<State>(strand, std::move(keep), std::move(stream))) {}

  // Once open: from here on every use of the stream is on its strand.
  void start() { asio::co_spawn(s_->strand, reader(s_), asio::detached); }

  ~Open() override {
    // The owner may be on another thread, so the close is posted to the strand instead of being
    // made here. It makes a pending read fail, which ends `reader` and releases its hold on the
    // state.
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ignored;
      s->ws.next_layer().tcp().socket().close(ignored);
    });
  }

  std::optional<Message> take() override {
    std::lock_guard lock(s_->mutex);
    if (s_->messages.empty()) return std::nullopt;
    Message m = std::move(s_->messages.front());
    s_->messages.pop_front();
    return m;
  }

  asio::awaitable<void> arrival() override { co_await s_->arrived.wait(); }
  const Bell& arrived() const override { return s_->arrived; }

  // The stream's work runs on its strand.
  asio::awaitable<bool> send(std::string text) override {
    co_return co_await asio::co_spawn(s_->strand, write(s_, std::move(text)), asio::use_awaitable);
  }

  asio::awaitable<void> bye() override { co_await asio::co_spawn(s_->strand, close(s_), asio::use_awaitable); }

  WS& ws() { return s_->ws; }

 private:
  static asio::awaitable<bool> write(std::shared_ptr<State> s, std::string text) {
    s->ws.text(true);
    // `text` lives in this coroutine's frame, so the buffer stays valid until the write ends.
    // Beast allows one write at a time: a `send` must finish before the next begins.
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), tuple);
    co_return !ec;
  }

  static asio::awaitable<void> close(std::shared_ptr<State> s) {
    s->ws.next_layer().tcp().expires_after(bye_limit);
    // With the tuple form a failure is returned, not thrown, and is dropped here.
    co_await s->ws.async_close(websocket::close_reason(websocket::close_code::normal), tuple);
  }

  static asio::awaitable<void> reader(std::shared_ptr<State> s) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await s->ws.async_read(buffer, tuple);
      Message m;
      if (ec == websocket::error::closed) {
        m.kind = Message::Kind::close;
        // A close frame may carry no code; `code` then stays empty instead of holding a made-up
        // number.
        if (s->ws.reason().code != websocket::close_code::none)
          m.code = static_cast<std::uint16_t>(s->ws.reason().code);
      } else if (ec) {
        m.kind = Message::Kind::ended;
        m.data = ec.message();
      } else {
        m.kind = s->ws.got_text() ? Message::Kind::text : Message::Kind::binary;
        m.data = beast::buffers_to_string(buffer.data());
        // The buffer is reused, and without this the next message would be appended to this one.
        buffer.consume(n);
      }
      // After a close or an error nothing more can be read, so this is the last message the owner
      // gets.
      bool last = m.kind == Message::Kind::close || m.kind == Message::Kind::ended;
      {
        std::lock_guard lock(s->mutex);
        s->messages.push_back(std::move(m));
      }
      // Rung after the push, so a woken owner finds the message, and outside the lock, so it
      // needn't wait for the mutex.
      s->arrived.notify();
      if (last) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace

asio::awaitable<Opened> upgrade(Strand strand, std::shared_ptr<void> keep, quorvella_base::wire::Stream stream,
                                Opening o) {
  auto open = std::make_unique<Open>(strand, std::move(keep), std::move(stream));
  auto& ws = open->ws();
  // Runs during the handshake, while `o` is still alive. `set` replaces a field of the same name,
  // so a later pair wins, even over the two headers set first.
  ws.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
    req.set(std::string(net::protocol_header), std::string(net::protocol));
    req.set(std::string(net::app_header), o.settings.app_version);
    for (const auto& [name, value] : o.headers)
      if (valid_header(name, value)) req.set(name, value);
  }));
  websocket::response_type res;
  auto [ec] =
      co_await ws.async_handshake(res, o.target.host_header, o.target.target, asio::as_tuple(asio::use_awaitable));
  // The server answered, but with something other than an upgrade, so its status is reported
  // instead of a network error: a 426 with "Retry-After: 120" gives status 426 and 120 s.
  if (ec == websocket::error::upgrade_declined) {
    std::optional<std::chrono::seconds> wait;
    if (auto it = res.find(beast::http::field::retry_after); it != res.end()) wait = net::retry_after(it->value());
    co_return Refused{Refused::Status{static_cast<std::uint16_t>(res.result_int()), wait}};
  }
  if (ec) co_return failed(ec, o.deadline);
  // Lifts the opening's deadline, which would otherwise cut the open socket off once it passed.
  ws.next_layer().tcp().expires_never();
  // Only now, since the handshake does its own reading on the stream and must not share it with
  // `reader`.
  open->start();
  co_return std::unique_ptr<Socket>(std::move(open));
}

asio::awaitable<Opened> open_plain(Strand strand, beast::tcp_stream stream, Opening o) {
  co_return co_await upgrade(strand, nullptr, quorvella_base::wire::plain(std::move(stream)), o);
}

}  // namespace quorvella_core::sync::live::parts
