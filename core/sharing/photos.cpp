#include "core/sharing/photos.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "base/fd.hpp"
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

Look look_of(const struct ::stat& st, std::chrono::system_clock::time_point now) {
  if (!S_ISREG(st.st_mode)) return {};
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = now - written;
  return {true, age >= std::chrono::system_clock::duration::zero() && age < fresh_for};
}

Look look_at(const fs::path& file, std::chrono::system_clock::time_point now) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return look_of(st, now);
}

// The people folder opened once for a whole list: a look then resolves one name, not the
// folder's whole path. A folder that isn't there yet has no photo in it.
class Folder {
 public:
  explicit Folder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  Look look(const std::string& name, std::chrono::system_clock::time_point now) const {
    struct ::stat st {};
    if (fd_.get() < 0 || ::fstatat(fd_.get(), name.c_str(), &st, 0) != 0) return {};
    return look_of(st, now);
  }

 private:
  quorvella_base::Fd fd_;
};

// Runs `each(i)` for every i below `count`, on this thread and on up to `helpers` of the pool's
// at once, and returns when every one has run. Work is claimed a piece at a time, so a helper
// the pool starts late finds nothing left and ends: this thread never waits on a job that
// hasn't begun.
void spread(runtime::BlockingPool& pool, std::size_t count, std::size_t helpers,
            const std::function<void(std::size_t)>& each) {
  struct Shared {
    const std::function<void(std::size_t)>* each = nullptr;  // read only for a claimed piece
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->each = &each;
  shared->count = count;
  auto claim = [](Shared& s) {
    for (std::size_t i = s.next++; i < s.count; i = s.next++) {
      try {
        (*s.each)(i);
      } catch (...) {
        spdlog::debug("people: a look at the photos failed");
      }
      const std::lock_guard lock(s.mutex);
      if (++s.done == s.count) s.all_done.notify_all();
    }
  };
  // A helper that can't be queued is one fewer: this thread still claims and waits below, so
  // none already queued is left holding `each` after the call has gone.
  try {
    for (std::size_t h = 0; h < std::min(helpers, count); ++h) pool.submit([shared, claim] { claim(*shared); });
  } catch (...) {
    spdlog::debug("people: a look at the photos runs with fewer threads");
  }
  claim(*shared);
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
}

bool image_type(std::optional<std::string_view> type) {
  if (!type) return false;
  const bool visible = std::all_of(type->begin(), type->end(),
                                   [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
  return visible && type->starts_with("image/");
}

// The people folder's path, read from the database.
std::optional<fs::path> folder_of(const db::Db& db) {
  auto reader = db.read();
  return people_folder(*reader);
}

constexpr std::size_t piece = 64;
constexpr std::size_t most_helpers = 3;

// The look at the photo of each of `count` people (`user(i)`), none for one whose id names no
// file. The folder is opened once, and a long list is looked at in pieces on a few threads at
// once: each look is a system call.
std::vector<std::optional<Look>> look_all(const fs::path& path, runtime::BlockingPool& pool, std::size_t count,
                                          const std::function<std::string_view(std::size_t)>& user) {
  std::vector<std::optional<Look>> out(count);
  const Folder folder(path);
  const auto now = std::chrono::system_clock::now();
  const std::function<void(std::size_t)> look_piece = [&](std::size_t p) {
    const std::size_t end = std::min(count, (p + 1) * piece);
    for (std::size_t i = p * piece; i < end; ++i)
      if (auto name = photo_name(user(i))) out[i] = folder.look(*name, now);
  };
  const std::size_t pieces = (count + piece - 1) / piece;
  if (pieces > 0) spread(pool, pieces, std::min(pieces - 1, most_helpers), look_piece);
  return out;
}

// The photos to fetch (a missing or stale file with an https address) and, per face, whether its
// file is there now. A face looked at ahead isn't looked at again.
struct Chosen {
  std::vector<Job> jobs;
  std::vector<std::size_t> of;  // the face of each job
  std::vector<bool> here;
};

Chosen choose(const db::Db& db, runtime::BlockingPool& pool, const FaceViews& faces, const Looks& ahead) {
  Chosen out;
  out.here.assign(faces.size(), false);
  const std::optional<fs::path> path = folder_of(db);
  if (!path) return out;
  std::vector<std::optional<Look>> looks(faces.size());
  std::vector<std::size_t> rest;  // the faces still to look at
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (auto it = ahead.find(faces[i].first); it != ahead.end()) {
      looks[i] = it->second;
    } else {
      rest.push_back(i);
    }
  }
  const auto looked = look_all(*path, pool, rest.size(), [&](std::size_t j) { return faces[rest[j]].first; });
  for (std::size_t j = 0; j < rest.size(); ++j) looks[rest[j]] = looked[j];
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (!looks[i]) continue;
    out.here[i] = looks[i]->here;
    const std::string_view url = faces[i].second;
    if (looks[i]->fresh || !url.starts_with("https://")) continue;
    auto name = photo_name(faces[i].first);
    if (!name) continue;
    out.jobs.push_back({*path / *name, std::string(url)});
    out.of.push_back(i);
  }
  return out;
}

// Whether each face's photo is here, when the looks taken ahead answer it for every face and
// none is to be fetched: then there is nothing to do on the pool.
std::optional<std::vector<bool>> settled_by(const FaceViews& faces, const Looks& ahead) {
  std::vector<bool> here(faces.size(), false);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    auto it = ahead.find(faces[i].first);
    if (it == ahead.end()) {
      if (photo_name(faces[i].first)) return std::nullopt;  // not looked at yet
      continue;                                             // names no file
    }
    if (!it->second.fresh && faces[i].second.starts_with("https://")) return std::nullopt;
    here[i] = it->second.here;
  }
  return here;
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
  // Pointers only.
  auto write = [file = &job.file, bytes = body.get()] {
    if (auto w = common::replace_file(*file, *bytes); !w) spdlog::debug("people: couldn't keep a photo: {}", w.error());
  };
  co_await runtime::spawn_blocking(pool, write);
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
                                                     FaceViews faces, const Looks* ahead) {
  if (faces.empty()) co_return std::vector<bool>{};
  if (ahead) {
    if (auto settled = settled_by(faces, *ahead)) co_return std::move(*settled);
  }
  const Looks none;
  auto pick = [&db, &pool, &faces, looked = ahead ? ahead : &none] { return choose(db, pool, faces, *looked); };
  Chosen chosen = co_await runtime::spawn_blocking(pool, pick);
  if (chosen.jobs.empty()) co_return std::move(chosen.here);
  std::vector<fs::path> fetched;
  fetched.reserve(chosen.jobs.size());
  for (const Job& job : chosen.jobs) fetched.push_back(job.file);
  // One strand for the round's own state; the transfers run on the client's.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, fetch_all(pool, std::move(ca_file), std::move(chosen.jobs)), asio::use_awaitable);
  // Only the files just fetched may have changed: a failure keeps what was there.
  auto relook = [&fetched, &chosen] {
    const auto now = std::chrono::system_clock::now();
    for (std::size_t j = 0; j < fetched.size(); ++j) chosen.here[chosen.of[j]] = look_at(fetched[j], now).here;
  };
  co_await runtime::spawn_blocking(pool, relook);
  co_return std::move(chosen.here);
}

asio::awaitable<std::vector<bool>> fetch_photos_here(db::Db db, runtime::BlockingPool& pool, std::string ca_file,
                                                     Faces faces) {
  FaceViews views;
  views.reserve(faces.size());
  for (const auto& [user, url] : faces) views.emplace_back(user, url);
  co_return co_await fetch_photos_here(std::move(db), pool, std::move(ca_file), std::move(views));
}

Looks look_at_photos(const db::Db& db, runtime::BlockingPool& pool, const std::vector<std::string>& users) {
  Looks out;
  const std::optional<fs::path> path = folder_of(db);
  if (!path) return out;
  const auto looked = look_all(*path, pool, users.size(), [&](std::size_t i) { return std::string_view(users[i]); });
  for (std::size_t i = 0; i < users.size(); ++i)
    if (looked[i]) out.emplace(users[i], *looked[i]);
  return out;
}

asio::awaitable<void> fetch_photos(db::Db db, runtime::BlockingPool& pool, std::string ca_file, Faces faces) {
  co_await fetch_photos_here(std::move(db), pool, std::move(ca_file), std::move(faces));
}

}  // namespace quorvella_core::sharing
