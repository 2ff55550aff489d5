#include "core/blobs/store/store.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace quorvella_core::blobs::store {

namespace http = quorvella_gen::http;

namespace {

void erase_all(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
}

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

std::string without_address(std::string text, std::string_view url) {
  // The whole address first, then what is left of it: its path and query, then its origin.
  erase_all(text, url);
  auto o = http::origin_of(url);
  if (!o) return text;
  const auto& origin = o.value();
  const auto after = url.find("://");
  if (after != std::string_view::npos) {
    const auto path = url.find('/', after + 3);
    if (path != std::string_view::npos) erase_all(text, url.substr(path));
    const auto query = url.find('?');
    if (query != std::string_view::npos) erase_all(text, url.substr(query));
  }
  for (const std::string& piece :
       {fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port), fmt::format(" {} port {}", origin.host, origin.port),
        " " + origin.host, origin.host})
    erase_all(text, piece);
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
  request.url = url;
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
  if (auto tag = r.header("etag"); tag && visible(*tag)) out.etag = std::string(*tag);
  co_return out;
}

}  // namespace quorvella_core::blobs::store
