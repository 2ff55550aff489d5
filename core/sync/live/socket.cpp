/*
 * Opens the live WebSocket and holds the helpers its stream files share. `connect` splits the
 * address, resolves the name and spawns `open_on` on a strand, which makes the TCP connection and
 * hands the stream to the TLS or the plain opener. One deadline, fixed before the name is
 * resolved, runs through all of these steps, and network failures come back as `Refused` values.
 * `net_signature` stands apart from that path and reduces the computer's IPv4 interfaces to one
 * number.
 */
#include "core/sync/live/socket.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/sync/live/socket_parts.hpp"

namespace quorvella_core::sync::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using parts::failed;
using parts::net_refusal;
using parts::Target;

Refused parts::net_refusal(std::string text) { return Refused{Refused::Net{std::move(text)}}; }

Refused parts::net_refusal(const error_code& ec) {
  return net_refusal(ec == beast::error::timeout ? std::string("timed out") : ec.message());
}

// An expired stream closes its socket, and a layer above may report that as some other error, so
// the clock decides. With a limit of 20 s, an error seen after 3 s keeps its own text and one seen
// after 20 s reads "timed out".
Refused parts::failed(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return net_refusal("timed out");
  return net_refusal(ec);
}

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Carriage return and line feed are refused, so a value can't begin a header of its own; bytes
// from 0x80 up pass. The lambdas take `unsigned char` because such a byte as a negative `char`
// would fail the range test.
bool parts::valid_header(std::string_view name, std::string_view value) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }) &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

namespace {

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

}  // namespace

asio::awaitable<Socket::Message> Socket::read() {
  for (;;) {
    // Looks before it waits, so a queued message is returned at once; `arrival` only says that one
    // may have come, hence the loop.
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

namespace {

// In an optional: what co_spawn hands back must have a value before it is set.
asio::awaitable<std::optional<Opened>> open_on(parts::Strand strand, tcp::resolver::results_type endpoints,
                                               parts::Opening o) {
  beast::tcp_stream stream(strand);
  // Set once and kept as the stream is moved on, so the connect, the TLS handshake and the upgrade
  // share the time that is left instead of each getting the full limit.
  stream.expires_at(o.deadline);
  auto [cec, at] = co_await stream.async_connect(endpoints, tuple);
  if (cec) co_return Opened(failed(cec, o.deadline));
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return co_await (o.target.secure ? parts::open_tls(strand, std::move(stream), o)
                                      : parts::open_plain(strand, std::move(stream), o));
}

}  // namespace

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
  // No stream exists yet whose expiry could cover the lookup, so a timer races it. Both sides
  // return errors as values: the first to finish wins, and a failed lookup arrives as index 0 with
  // `rec` set.
  auto resolved = co_await (resolver.async_resolve(t.host, t.port, tuple) || limit.async_wait(tuple));
  if (resolved.index() == 1) co_return net_refusal("timed out");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return net_refusal(rec);

  // Every use of the stream, its time limit's included, is on one strand from its first step: an
  // operation started from another thread while the limit closes the socket races on it. A task
  // on a strand of its own lends it: a strand inside a strand would pay twice for every handler.
  const auto* own = ex.target<parts::Strand>();
  parts::Strand strand = own != nullptr ? *own : asio::make_strand(ex);
  // `open_on` holds references to `t`, `headers` and `settings`, which live in this coroutine's
  // frame; waiting here until it ends keeps them valid.
  auto opened = co_await asio::co_spawn(
      strand, open_on(strand, std::move(endpoints), parts::Opening{t, headers, settings, deadline}),
      asio::use_awaitable);
  co_return std::move(*opened);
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
  // The order of the system's list isn't promised; sorting makes the same interfaces give the same
  // number.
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
  // With no interface the count's eight zero bytes only multiply an odd start by an odd prime, so
  // the result is odd and differs from the 0 of a failed listing.
  std::uint64_t count = pairs.size();
  mix(&count, sizeof count);
  for (const auto& [name, address] : pairs) {
    mix(name.c_str(), name.size() + 1);
    mix(&address, sizeof address);
  }
  return h;
}

}  // namespace quorvella_core::sync::live
