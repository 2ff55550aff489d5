/*
 * Sends one GET or PUT through the shared client and hands back the status with the body or entity
 * tag. Any HTTP status is a normal result, errors such as 404 included; only a failure of the
 * client itself becomes `Offline`. Its text passes through `without_address` first, so each call
 * keeps its own copy of the address until the reply is in.
 */
#include "core/blobs/store/store.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace quorvella_core::blobs::store {

namespace http = quorvella_gen::http;

namespace {

void erase_all(std::string& text, std::string_view piece) {
  // An empty piece is found at 0 every time, and the loop would never end.
  if (piece.empty()) return;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
}

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

std::string without_address(std::string text, std::string_view url) {
  // The whole address first, then what is left of it: its path and query, its path alone, then
  // its origin and host. Read by hand, so an address the parser refuses is still taken out.
  erase_all(text, url);
  const auto after = url.find("://");
  const std::size_t host_at = after == std::string_view::npos ? 0 : after + 3;
  // Searched from the host on; otherwise the slashes of "://" would be taken for the path.
  const auto path_at = url.find('/', host_at);
  const std::string_view authority = url.substr(host_at, path_at == std::string_view::npos ? url.npos : path_at - host_at);
  const std::string_view origin = url.substr(0, path_at);
  if (path_at != std::string_view::npos) {
    const std::string_view path = url.substr(path_at);
    erase_all(text, path);
    erase_all(text, path.substr(0, path.find('?')));
  }
  if (const auto query = url.find('?'); query != std::string_view::npos) erase_all(text, url.substr(query));
  const auto colon = authority.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  erase_all(text, origin);
  // Must run before the host is erased alone, which would leave the port behind: for "store:9000"
  // this takes out " store port 9000".
  if (!port.empty()) erase_all(text, fmt::format(" {} port {}", host, port));
  erase_all(text, authority);
  erase_all(text, host);
  return text;
}

std::shared_ptr<HttpStore> HttpStore::make_default(boost::asio::any_io_executor ex, std::string ca_file) {
  http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(300);
  options.ca_file = std::move(ca_file);
  return std::make_shared<HttpStore>(http::Client(std::move(ex), std::move(options)));
}

boost::asio::awaitable<quorvella_base::Outcome<Got, Offline>> HttpStore::get(std::string url, std::optional<Range> range) {
  http::Request request;
  request.method = "GET";
  // Copied, not moved: `url` is needed again to clean the error text.
  request.url = url;
  // Both ends are inclusive, so the first 8 MiB are {0, 8388607}. A server may ignore the header
  // and send the whole file with 200, which the caller can tell by the status.
  if (range) request.header("range", fmt::format("bytes={}-{}", range->first, range->second));
  auto got = co_await client_.send(std::move(request));
  if (!got) co_return Offline{without_address(got.error().to_string(), url)};
  http::Response& r = got.value();
  co_return Got{static_cast<std::uint16_t>(r.status), std::move(r.body)};
}

boost::asio::awaitable<quorvella_base::Outcome<Put, Offline>> HttpStore::put(std::string url,
                                                                            std::optional<std::string> content_type,
                                                                            std::string body) {
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(body);
  if (content_type) request.header("content-type", std::move(*content_type));
  auto got = co_await client_.send(std::move(request));
  if (!got) co_return Offline{without_address(got.error().to_string(), url)};
  const http::Response& r = got.value();
  Put out{std::nullopt, static_cast<std::uint16_t>(r.status)};
  // A tag with control or non-ASCII bytes is left out, but the status is still returned, so a
  // caller can see a 200 without a tag.
  if (auto tag = r.header("etag"); tag && visible(*tag)) out.etag = std::string(*tag);
  co_return out;
}

}  // namespace quorvella_core::blobs::store
