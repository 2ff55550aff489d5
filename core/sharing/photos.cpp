#include "core/sharing/photos.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "core/common/replace.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/sharing.hpp"
#include "gen/http/client.hpp"

namespace quorvella_core::sharing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = quorvella_gen::http;

namespace {

constexpr auto each_limit = std::chrono::seconds(5);
constexpr auto all_limit = std::chrono::seconds(6);
constexpr auto fresh_for = std::chrono::seconds(86'400);
constexpr std::size_t too_large = 2'000'000;

struct Job {
  fs::path file;
  std::string url;
};

// A copy younger than a day is kept; no file, an unknown time or one in the future is stale.
bool fresh(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto written = fs::last_write_time(file, ec);
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - written;
  return age >= fs::file_time_type::duration::zero() && age < fresh_for;
}

bool image_type(std::optional<std::string_view> type) {
  if (!type) return false;
  const bool visible = std::all_of(type->begin(), type->end(),
                                   [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
  return visible && type->starts_with("image/");
}

std::vector<Job> jobs_of(const db::Db& db, const Faces& faces) {
  std::vector<Job> out;
  for (const auto& [user, url] : faces) {
    std::optional<fs::path> file;
    {
      auto reader = db.read();
      file = photo_in(*reader, user);
    }
    if (!file || fresh(*file) || !url.starts_with("https://")) continue;
    out.push_back({std::move(*file), url});
  }
  return out;
}

// Shared by the jobs of one call, touched only on the call's strand.
struct Round {
  explicit Round(const asio::any_io_executor& strand) : done(strand) {}
  asio::steady_timer done;  // cancelled when the last job ends
  std::size_t running = 0;
  bool closed = false;  // past the deadline: nothing more is written
};

asio::awaitable<void> fetch_one(http::Client client, runtime::BlockingPool& pool, std::shared_ptr<Round> round, Job job) {
  http::Request request;
  request.url = job.url;
  request.timeout = each_limit;
  auto body = std::make_shared<std::string>();
  // One byte short of the limit is the most a photo may have.
  request.sink = [body](std::string_view piece) {
    if (body->size() + piece.size() >= too_large) return false;
    body->append(piece);
    return true;
  };
  request.head = [](int status, const http::Headers&) { return status >= 200 && status <= 299; };
  auto got = co_await client.send(std::move(request));
  if (round->closed || !got || !got.value().success() || !image_type(got.value().header("content-type"))) co_return;
  // Pointers only: g++ 12 destroys twice what a job moved into the blocking pool owns, and the
  // frame keeps both alive across the wait.
  auto write = [file = &job.file, bytes = body.get()] {
    if (auto w = common::replace_file(*file, *bytes); !w) spdlog::debug("people: couldn't keep a photo: {}", w.error());
  };
  auto writing = runtime::spawn_blocking(pool, write);
  co_await std::move(writing);
}

asio::awaitable<void> fetch_all(runtime::BlockingPool& pool, std::string ca_file, std::vector<Job> jobs) {
  auto strand = co_await asio::this_coro::executor;
  http::Options options;
  options.connect_timeout = each_limit;
  options.timeout = each_limit;
  options.ca_file = std::move(ca_file);
  http::Client client(strand, options);
  auto round = std::make_shared<Round>(strand);
  round->done.expires_after(all_limit);
  round->running = jobs.size();
  for (Job& job : jobs) {
    asio::co_spawn(strand, fetch_one(client, pool, round, std::move(job)), [round](std::exception_ptr) {
      if (--round->running == 0) round->done.cancel();
    });
  }
  co_await round->done.async_wait(asio::as_tuple(asio::use_awaitable));
  // The stragglers end by their own time-out; none of them writes from here on.
  round->closed = true;
}

}  // namespace

std::optional<fs::path> photo_file(const db::Db& db, std::string_view user_id) {
  auto reader = db.read();
  auto file = photo_in(*reader, user_id);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

asio::awaitable<void> fetch_photos(db::Db db, runtime::BlockingPool& pool, std::string ca_file, Faces faces) {
  if (faces.empty()) co_return;
  auto choose = [&db, &faces] { return jobs_of(db, faces); };
  auto choosing = runtime::spawn_blocking(pool, choose);
  std::vector<Job> jobs = co_await std::move(choosing);
  if (jobs.empty()) co_return;
  // One strand for the round's own state; the transfers run on the client's.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto round = fetch_all(pool, std::move(ca_file), std::move(jobs));
  co_await asio::co_spawn(strand, std::move(round), asio::use_awaitable);
}

}  // namespace quorvella_core::sharing
