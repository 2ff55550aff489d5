#include "core/sharing/photos.hpp"

#include <sys/stat.h>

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

// One look at a stored photo: whether a regular file is there, and whether it is younger than a
// day (an unknown time or one in the future is stale). One stat answers both.
struct Look {
  bool here = false;
  bool fresh = false;
};

Look look_at(const fs::path& file, std::chrono::system_clock::time_point now) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = now - written;
  return {true, age >= std::chrono::system_clock::duration::zero() && age < fresh_for};
}

bool image_type(std::optional<std::string_view> type) {
  if (!type) return false;
  const bool visible = std::all_of(type->begin(), type->end(),
                                   [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
  return visible && type->starts_with("image/");
}

// The photos to fetch (a missing or stale file with an https address) and, per face, whether its
// file is there now; the folder is read once for the whole list.
struct Chosen {
  std::vector<Job> jobs;
  std::vector<std::size_t> of;  // the face of each job
  std::vector<bool> here;
};

Chosen choose(const db::Db& db, const Faces& faces) {
  Chosen out;
  out.here.assign(faces.size(), false);
  std::optional<fs::path> folder;
  {
    auto reader = db.read();
    folder = people_folder(*reader);
  }
  if (!folder) return out;
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const auto& [user, url] = faces[i];
    auto file = photo_in(*folder, user);
    if (!file) continue;
    const Look look = look_at(*file, now);
    out.here[i] = look.here;
    if (look.fresh || !url.starts_with("https://")) continue;
    out.jobs.push_back({std::move(*file), url});
    out.of.push_back(i);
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

asio::awaitable<std::vector<bool>> fetch_photos_here(db::Db db, runtime::BlockingPool& pool, std::string ca_file,
                                                     Faces faces) {
  if (faces.empty()) co_return std::vector<bool>{};
  auto pick = [&db, &faces] { return choose(db, faces); };
  auto choosing = runtime::spawn_blocking(pool, pick);
  Chosen chosen = co_await std::move(choosing);
  if (chosen.jobs.empty()) co_return std::move(chosen.here);
  std::vector<fs::path> fetched;
  fetched.reserve(chosen.jobs.size());
  for (const Job& job : chosen.jobs) fetched.push_back(job.file);
  // One strand for the round's own state; the transfers run on the client's.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto round = fetch_all(pool, std::move(ca_file), std::move(chosen.jobs));
  co_await asio::co_spawn(strand, std::move(round), asio::use_awaitable);
  // Only the files just fetched may have changed: a failure keeps what was there.
  auto relook = [&fetched, &chosen] {
    const auto now = std::chrono::system_clock::now();
    for (std::size_t j = 0; j < fetched.size(); ++j) chosen.here[chosen.of[j]] = look_at(fetched[j], now).here;
  };
  auto relooking = runtime::spawn_blocking(pool, relook);
  co_await std::move(relooking);
  co_return std::move(chosen.here);
}

asio::awaitable<void> fetch_photos(db::Db db, runtime::BlockingPool& pool, std::string ca_file, Faces faces) {
  auto fetching = fetch_photos_here(std::move(db), pool, std::move(ca_file), std::move(faces));
  co_await std::move(fetching);
}

}  // namespace quorvella_core::sharing
