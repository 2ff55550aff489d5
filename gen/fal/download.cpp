// Fetching what fal made: pictures whole into memory (capped), videos streamed into a file.
// The addresses are fal's own presigned ones: downloads carry no key. A video's disk writes run
// on the caller's blocking threads, never on the HTTP client's strand.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// A video's way to its file. The transfer's sink (on the client's strand) appends to `buffer` and
// hands it to one write job at a time; the job takes the buffer again until it is empty, so the
// strand never waits on the disk. While the job is behind by `write_ahead`, the sink leaves its
// piece for later and the job lets the transfer go on when it has taken the buffer.
constexpr std::size_t write_piece = 256 << 10;  // the least a write job is started for
constexpr std::size_t write_ahead = 4 << 20;    // the most taken and not yet written

struct Video : Taken {
  std::string over;        // the sentence past the limit
  std::uint64_t count = 0;  // the strand's: bytes taken
  // Only the write jobs, one at a time: the mutex hands each over to the next.
  quorvella_base::Blake3 hasher;
  std::mutex mutex;  // guards the rest
  std::string buffer;
  bool writing = false;
  std::optional<Error> failed;   // the first failed write; nothing more is written
  http::Resume held;             // a transfer waiting for room
  std::function<void()> drained;  // the end of the download, waiting for the last write
};

void write_out(Video& got, int fd) {
  for (;;) {
    std::string piece;
    http::Resume resume;
    std::function<void()> drained;
    {
      std::lock_guard lock(got.mutex);
      resume = std::exchange(got.held, {});
      if (got.buffer.empty() || got.failed) {
        got.writing = false;
        drained = std::exchange(got.drained, {});
      } else {
        piece.swap(got.buffer);
      }
    }
    if (resume) resume();
    if (piece.empty()) {
      if (drained) drained();
      return;
    }
    got.hasher.update(piece);
    std::string_view left = piece;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int code = n < 0 ? errno : EIO;
        std::lock_guard lock(got.mutex);
        got.failed = quorvella_base::IoError::from_errno(code, "writing the video");
        break;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// Resumes the awaiting coroutine once no write runs; with `blocking`, what is left in the buffer
// is written first.
template <class Token>
auto drained(const std::shared_ptr<Video>& got, int fd, Blocking blocking, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [got, fd, blocking = std::move(blocking)](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [waiting] {
          auto ex = asio::get_associated_executor(*waiting);
          asio::post(ex, std::move(*waiting));
        };
        std::unique_lock lock(got->mutex);
        if (!got->writing && blocking && !got->buffer.empty() && !got->failed) {
          got->writing = true;
          got->drained = std::move(wake);
          lock.unlock();
          blocking([got, fd] { write_out(*got, fd); });
        } else if (got->writing) {
          got->drained = std::move(wake);
        } else {
          lock.unlock();
          wake();
        }
      },
      token);
}

asio::awaitable<void> drained(const std::shared_ptr<Video>& got, int fd, Blocking blocking) {
  co_await drained(got, fd, std::move(blocking), asio::use_awaitable);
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
  auto sent = co_await web_.send(std::move(get));
  if (auto end = ended(*got, sent); !end) co_return std::move(end).error();
  co_return std::move(got->body);
}

asio::awaitable<Result<Downloaded>> FalClient::download_to(std::string url, int fd, std::uint64_t limit,
                                                           Blocking blocking) const {
  auto got = std::make_shared<Video>();
  got->over = fmt::format("the video is over {} MB", limit >> 20);
  http::Request get;
  get.url = std::move(url);
  get.timeout = video_timeout;
  get.head = [got, limit](int status, const http::Headers& headers) {
    got->ok = status >= 200 && status <= 299;
    if (!got->ok) return true;
    if (auto length = declared_length(headers); length && *length > limit) {
      got->stop = Error::other(got->over);
      return false;
    }
    return true;
  };
  get.paced = [got, fd, limit, blocking](std::string_view piece, const http::Resume& resume) {
    if (!got->ok) return http::Take::taken;
    if (got->count + piece.size() > limit) {
      got->stop = Error::other(got->over);
      return http::Take::refused;
    }
    std::unique_lock lock(got->mutex);
    if (got->failed) {
      got->stop = *got->failed;
      return http::Take::refused;
    }
    if (got->writing && got->buffer.size() + piece.size() > write_ahead) {
      got->held = resume;
      return http::Take::later;
    }
    got->count += piece.size();
    got->buffer.append(piece);
    if (got->writing || got->buffer.size() < write_piece) return http::Take::taken;
    got->writing = true;
    lock.unlock();
    blocking([got, fd] { write_out(*got, fd); });
    return http::Take::taken;
  };
  auto sent = co_await web_.send(std::move(get));
  co_await drained(got, fd, sent && !got->stop ? blocking : Blocking{});
  if (auto end = ended(*got, sent); !end) co_return std::move(end).error();
  if (got->failed) co_return std::move(*got->failed);
  co_return Downloaded{got->count, got->hasher.hex()};
}

}  // namespace quorvella_gen::fal
