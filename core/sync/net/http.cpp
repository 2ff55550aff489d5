/*
 * Sends one request to the API server and sorts the outcome into a usable answer or `Offline`.
 * `call` builds the request from the base and headers, and reads the reply by its content type
 * first and its status second. Client errors pass through `without`, which removes the server's
 * address before callers see the text. `retry_after` also serves the live socket's upgrade.
 */
#include "core/sync/net/http.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json.hpp"

namespace quorvella_core::sync::net {

namespace {

namespace http = quorvella_gen::http;

constexpr auto connect_timeout = std::chrono::seconds(10);
constexpr auto whole_timeout = std::chrono::seconds(60);
constexpr std::uint64_t longest_wait = 3600;

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

void erase_all(std::string& text, const std::string& piece) {
  // An empty piece is found at position 0 every time, so the loop would never end.
  if (piece.empty()) return;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
}

// The client's words without the server's address, in any of the forms they name it.
std::string without(std::string text, const http::Origin& o) {
  // With an empty host one of the pieces below would be a single space, and every space in the
  // text would go.
  if (o.host.empty()) return text;
  const std::string origin = fmt::format("{}://{}:{}", o.scheme, o.host, o.port);
  // Longer forms come first, as removing the bare host early would leave their remains: "Failed to
  // connect to h port 80" becomes "Failed to connect", not "Failed to connect to port 80".
  for (const std::string& piece : {" to " + origin, " " + origin, origin, fmt::format(" to {} port {}", o.host, o.port),
                                   fmt::format(" {} port {}", o.host, o.port), " " + o.host, o.host})
    erase_all(text, piece);
  return text;
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(std::string_view value) {
  if (!visible(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // `from_chars` takes no plus sign. "+120" gives 120 s; "++5", "-5" and "1.5" fail the digit test
  // below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A number too large for 64 bits gives none, while one that fits is capped: "7200" becomes 3600
  // s.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::chrono::seconds(std::min(n, longest_wait));
}

bool is_json(std::string_view content_type) {
  return visible(content_type) && content_type.starts_with("application/json");
}

Http::Http(boost::asio::any_io_executor ex, std::string base, std::string app_version, std::string ca_file)
    : app_version_(std::move(app_version)),
      client_(std::move(ex), http::Options{.connect_timeout = connect_timeout, .timeout = whole_timeout, .ca_file = std::move(ca_file)}) {
  while (base.ends_with('/')) base.pop_back();
  base_ = std::move(base);
  if (auto o = http::origin_of(base_)) origin_ = o.value();
}

boost::asio::awaitable<Called> Http::call(Req req) {
  http::Request out;
  out.method = req.method == "POST" ? "POST" : "GET";
  out.url = base_ + req.path;
  out.header(std::string(protocol_header), std::string(protocol));
  out.header(std::string(app_header), app_version_);
  for (auto& [name, value] : req.headers) out.header(std::move(name), std::move(value));
  if (req.body) {
    out.body = quorvella_base::json::write(*req.body);
    out.header("content-type", "application/json");
  }
  auto got = co_await client_.send(std::move(out));
  if (!got) co_return Offline{without(got.error().to_string(), origin_)};
  const http::Response& r = got.value();
  auto status = static_cast<std::uint16_t>(r.status);
  std::optional<std::chrono::seconds> wait;
  if (auto ra = r.header("retry-after")) wait = retry_after(*ra);
  auto type = r.header("content-type");
  if (type && is_json(*type)) {
    // The body is parsed whatever the status, so a 401 with JSON reaches the caller as a `Resp`;
    // broken JSON is `Offline` even with a 200 or a 429.
    auto body = quorvella_base::json::parse_strict(r.body);
    if (!body) co_return Offline{fmt::format("unreadable answer ({})", status)};
    co_return Resp{status, std::move(body.value()), wait};
  }
  // These two count without JSON as well, with a null body, so the caller still sees the status
  // and the wait. A 502 with an HTML page ends below as "not our service (502)".
  if (status == 429 || status == 413) co_return Resp{status, boost::json::value(nullptr), wait};
  co_return Offline{fmt::format("not our service ({})", status)};
}

}  // namespace quorvella_core::sync::net
