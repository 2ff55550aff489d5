// Fetching what fal made: pictures whole into memory (capped), videos streamed into a file.
// The addresses are fal's own presigned ones: downloads carry no key.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/blake3.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_gen::fal {

namespace asio = boost::asio;

namespace {

constexpr std::size_t most_reserved = 8 << 20;

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// What a transfer's callbacks leave for the coroutine; they run on the client's strand, one at a
// time, and the coroutine reads it only after the transfer ended.
struct Taken {
  bool ok = false;  // a 2xx answer: its body counts
  std::optional<Error> stop;
};

// How a transfer ended: the callbacks' own stop first, then the connection, then the status.
Result<void> ended(Taken& got, const Result<http::Response>& sent) {
  if (got.stop) return std::move(*got.stop);
  if (!sent) return sent.error();
  if (!sent.value().success())
    return Error::other(fmt::format("download returned {}", http::status_text(sent.value().status)));
  return quorvella_base::outcome::success();
}

}  // namespace

asio::awaitable<Result<std::vector<std::byte>>> FalClient::download_capped(std::string url, std::uint64_t limit) const {
  const std::string over = fmt::format("the image is over {} MB", limit >> 20);
  if (url.starts_with("data:")) {
    const auto comma = url.find(',', 5);
    if (comma == std::string::npos) co_return Error::other("bad data URL");
    const std::string_view payload = std::string_view(url).substr(comma + 1);
    if (payload.size() / 4 * 3 > limit) co_return Error::other(over);
    auto bytes = quorvella_base::unbase64(payload);
    if (!bytes) co_return Error::other("the data URL is not valid Base64");
    co_return std::move(*bytes);
  }

  struct Picture : Taken {
    std::vector<std::byte> body;
  };
  auto got = std::make_shared<Picture>();
  http::Request get;
  get.url = std::move(url);
  get.timeout = picture_timeout;
  get.head = [got, limit, over](int status, const http::Headers& headers) {
    got->ok = status >= 200 && status <= 299;
    if (!got->ok) return true;
    auto length = declared_length(headers);
    if (length && *length > limit) {
      got->stop = Error::other(over);
      return false;
    }
    got->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), most_reserved)));
    return true;
  };
  get.sink = [got, limit, over](std::string_view piece) {
    if (!got->ok) return true;  // an error page: only its status is read
    if (got->body.size() + piece.size() > limit) {
      got->stop = Error::other(over);
      return false;
    }
    const auto* p = reinterpret_cast<const std::byte*>(piece.data());
    got->body.insert(got->body.end(), p, p + piece.size());
    return true;
  };
  auto asked = web_.send(std::move(get));
  auto sent = co_await std::move(asked);
  if (auto end = ended(*got, sent); !end) co_return std::move(end).error();
  co_return std::move(got->body);
}

asio::awaitable<Result<Downloaded>> FalClient::download_to(std::string url, int fd, std::uint64_t limit) const {
  const std::string over = fmt::format("the video is over {} MB", limit >> 20);
  struct Video : Taken {
    quorvella_base::Blake3 hasher;
    std::uint64_t count = 0;
  };
  auto got = std::make_shared<Video>();
  http::Request get;
  get.url = std::move(url);
  get.timeout = video_timeout;
  get.head = [got, limit, over](int status, const http::Headers& headers) {
    got->ok = status >= 200 && status <= 299;
    if (!got->ok) return true;
    if (auto length = declared_length(headers); length && *length > limit) {
      got->stop = Error::other(over);
      return false;
    }
    return true;
  };
  // The pieces are small and go to the page cache; the caller syncs the file afterwards.
  get.sink = [got, fd, limit, over](std::string_view piece) {
    if (!got->ok) return true;
    if (got->count + piece.size() > limit) {
      got->stop = Error::other(over);
      return false;
    }
    got->count += piece.size();
    got->hasher.update(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int code = n < 0 ? errno : EIO;
        got->stop = quorvella_base::IoError::from_errno(code, "writing the video");
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto asked = web_.send(std::move(get));
  auto sent = co_await std::move(asked);
  if (auto end = ended(*got, sent); !end) co_return std::move(end).error();
  co_return Downloaded{got->count, got->hasher.hex()};
}

}  // namespace quorvella_gen::fal
