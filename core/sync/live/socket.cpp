#include "core/sync/live/socket.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/sync/live/bell.hpp"

namespace quorvella_core::sync::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto bye_limit = std::chrono::seconds(2);

Refused net_refusal(std::string text) { return Refused{Refused::Net{std::move(text)}}; }

Refused net_refusal(const error_code& ec) {
  return net_refusal(ec == beast::error::timeout ? std::string("timed out") : ec.message());
}

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(std::string_view name, std::string_view value) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }) &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// A fresh client configuration: TLS 1.2 to 1.3, the system's trust and the extra CA, the peer
// verified.
quorvella_base::Outcome<std::shared_ptr<asio::ssl::context>, std::string> tls(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return "the system's trust can't be read: " + ec.message();
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return "the CA file can't be read: " + ec.message();
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return std::string("TLS 1.2 to 1.3 can't be set");
  return ctx;
}

bool is_ip(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

template <class WS>
class Open final : public Socket {
  struct State {
    template <class... A>
    State(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::ssl::context> t, A&&... a)
        : strand(s), tls(std::move(t)), ws(std::forward<A>(a)...) {}
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    WS ws;
    std::mutex mutex;
    std::deque<Message> messages;
    Bell arrived;
  };

 public:
  explicit Open(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Once open: from here on every use of the stream is on its strand.
  void start() { asio::co_spawn(s_->strand, reader(s_), asio::detached); }

  ~Open() override {
    asio::post(s_->strand, [s = s_] {
      error_code ignored;
      beast::get_lowest_layer(s->ws).socket().close(ignored);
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

  // The stream's work runs on its strand. The tasks are named before they are awaited: g++ 12
  // destroys twice what a temporary in a co_await's operand owns.
  asio::awaitable<bool> send(std::string text) override {
    auto task = asio::co_spawn(s_->strand, write(s_, std::move(text)), asio::use_awaitable);
    co_return co_await std::move(task);
  }

  asio::awaitable<void> bye() override {
    auto task = asio::co_spawn(s_->strand, close(s_), asio::use_awaitable);
    co_await std::move(task);
  }

  template <class... A>
  static std::unique_ptr<Socket> make(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::ssl::context> t,
                                      A&&... a) {
    return std::make_unique<Open>(std::make_shared<State>(strand, std::move(t), std::forward<A>(a)...));
  }

  WS& ws() { return s_->ws; }

 private:
  static asio::awaitable<bool> write(std::shared_ptr<State> s, std::string text) {
    s->ws.text(true);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), tuple);
    co_return !ec;
  }

  static asio::awaitable<void> close(std::shared_ptr<State> s) {
    beast::get_lowest_layer(s->ws).expires_after(bye_limit);
    co_await s->ws.async_close(websocket::close_reason(websocket::close_code::normal), tuple);
  }

  static asio::awaitable<void> reader(std::shared_ptr<State> s) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await s->ws.async_read(buffer, tuple);
      Message m;
      if (ec == websocket::error::closed) {
        m.kind = Message::Kind::close;
        if (s->ws.reason().code != websocket::close_code::none) m.code = static_cast<std::uint16_t>(s->ws.reason().code);
      } else if (ec) {
        m.kind = Message::Kind::ended;
        m.data = ec.message();
      } else {
        m.kind = s->ws.got_text() ? Message::Kind::text : Message::Kind::binary;
        m.data = beast::buffers_to_string(buffer.data());
        buffer.consume(n);
      }
      bool last = m.kind == Message::Kind::close || m.kind == Message::Kind::ended;
      {
        std::lock_guard lock(s->mutex);
        s->messages.push_back(std::move(m));
      }
      s->arrived.notify();
      if (last) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

quorvella_base::Outcome<Target, Refused> target_of(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return net_refusal(u.error().message());
  Target t;
  std::string scheme(u->scheme());
  if (scheme != "ws" && scheme != "wss") return net_refusal("not a socket address: " + scheme);
  t.secure = scheme == "wss";
  t.host = std::string(u->host_address());
  if (t.host.empty()) return net_refusal("no host");
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string(t.secure ? "443" : "80");
  t.host_header = std::string(u->encoded_host()) + (u->has_port() ? ":" + t.port : std::string());
  t.target = std::string(u->encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target = "/" + t.target;
  return t;
}

// The upgrade on an open stream: the socket, or why not.
// A failure once the time limit has passed is the limit's, whatever the layer called it.
Refused failed(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return net_refusal("timed out");
  return net_refusal(ec);
}

template <class Open_>
asio::awaitable<quorvella_base::Outcome<void, Refused>> upgrade(Open_& open, const Target& t, const net::Headers& headers,
                                                               const Settings& settings,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto& ws = open.ws();
  ws.set_option(websocket::stream_base::decorator([&headers, &settings](websocket::request_type& req) {
    req.set(std::string(net::protocol_header), std::string(net::protocol));
    req.set(std::string(net::app_header), settings.app_version);
    for (const auto& [name, value] : headers)
      if (valid_header(name, value)) req.set(name, value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, tuple);
  if (ec == websocket::error::upgrade_declined) {
    std::optional<std::chrono::seconds> wait;
    if (auto it = res.find(beast::http::field::retry_after); it != res.end()) wait = net::retry_after(it->value());
    co_return Refused{Refused::Status{static_cast<std::uint16_t>(res.result_int()), wait}};
  }
  if (ec) co_return failed(ec, deadline);
  beast::get_lowest_layer(ws).expires_never();
  open.start();
  co_return quorvella_base::outcome::success();
}

}  // namespace

asio::awaitable<Socket::Message> Socket::read() {
  for (;;) {
    if (auto m = take()) co_return std::move(*m);
    co_await arrival();
  }
}

std::string Refused::debug() const {
  if (const auto* s = status())
    return s->retry_after ? fmt::format("Status {{ status: {}, retry_after: Some({}s) }}", s->status, s->retry_after->count())
                          : fmt::format("Status {{ status: {}, retry_after: None }}", s->status);
  return fmt::format("Net({})", quorvella_base::debug_quoted(std::get<Net>(why).text));
}

std::optional<std::string> ws_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https://"))
    out = "wss://" + std::string(base.substr(8));
  else if (base.starts_with("http://"))
    out = "ws://" + std::string(base.substr(7));
  else
    return std::nullopt;
  return out + "/v1/live";
}

asio::awaitable<Opened> connect(std::string url, net::Headers headers, Settings settings) {
  auto target = target_of(url);
  if (!target) co_return target.error();
  const Target& t = target.value();
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + settings.limit;

  tcp::resolver resolver(ex);
  asio::steady_timer limit(ex);
  limit.expires_at(deadline);
  using namespace asio::experimental::awaitable_operators;
  auto resolved = co_await (resolver.async_resolve(t.host, t.port, tuple) || limit.async_wait(tuple));
  if (resolved.index() == 1) co_return net_refusal("timed out");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return net_refusal(rec);

  auto strand = asio::make_strand(ex);
  beast::tcp_stream stream(strand);
  stream.expires_at(deadline);
  auto [cec, at] = co_await stream.async_connect(endpoints, tuple);
  if (cec) co_return failed(cec, deadline);
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!t.secure) {
    using WS = websocket::stream<beast::tcp_stream>;
    auto socket = Open<WS>::make(strand, nullptr, std::move(stream));
    auto& open = static_cast<Open<WS>&>(*socket);
    auto up = co_await upgrade(open, t, headers, settings, deadline);
    if (!up) co_return up.error();
    co_return socket;
  }

  auto ctx = tls(settings.ca_file);
  if (!ctx) co_return net_refusal(ctx.error());
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto socket = Open<WS>::make(strand, ctx.value(), std::move(stream), *ctx.value());
  auto& open = static_cast<Open<WS>&>(*socket);
  SSL* ssl = open.ws().next_layer().native_handle();
  // The name or address is checked against the certificate; names are also sent as SNI.
  bool checked = is_ip(t.host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1
                               : SSL_set1_host(ssl, t.host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1;
  if (!checked) co_return net_refusal("the server's name can't be checked: " + t.host);
  auto [hec] = co_await open.ws().next_layer().async_handshake(asio::ssl::stream_base::client, tuple);
  if (hec) co_return failed(hec, deadline);
  auto up = co_await upgrade(open, t, headers, settings, deadline);
  if (!up) co_return up.error();
  co_return socket;
}

std::uint64_t net_signature() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    pairs.emplace_back(i->ifa_name, ntohl(in->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  std::sort(pairs.begin(), pairs.end());
  // FNV-1a over the count, then each name (ended by a zero byte) and address.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < n; ++k) {
      h ^= p[k];
      h *= 0x100000001b3ull;
    }
  };
  std::uint64_t count = pairs.size();
  mix(&count, sizeof count);
  for (const auto& [name, address] : pairs) {
    mix(name.c_str(), name.size() + 1);
    mix(&address, sizeof address);
  }
  return h;
}

}  // namespace quorvella_core::sync::live
