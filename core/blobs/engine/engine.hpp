#pragma once
// The cloud media engine: brings the files of an account's films to this computer on demand,
// from the object store through addresses the API server hands out, and answers the window
// while they are on their way. One per program; it registers itself, so code without a handle
// finds it (`engine_of`, `live_engines`).
//
// Locks: every mutex here guards one short, non-blocking step and none is held across an await;
// `in_flight` and `misses` are never held together. The offline flag is the interface's
// `halted` (release writes, acquire reads).

#include <chrono>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/errors.hpp"
#include "core/blobs/engine/upload.hpp"
#include "core/blobs/media.hpp"
#include "core/blobs/store/store.hpp"
#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/runtime/async_lock.hpp"
#include "core/runtime/notice.hpp"
#include "core/runtime/pool.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/transport.hpp"

namespace quorvella_core::blobs {

// Why a step of the engine ended early.
struct Stop {
  enum class Kind { offline, sign_in, update, server, local };
  Kind kind = Kind::offline;
  std::uint16_t status = 0;  // server
  std::string text;          // local

  static Stop offline() { return {}; }
  static Stop sign_in() { return {Kind::sign_in, 0, {}}; }
  static Stop update() { return {Kind::update, 0, {}}; }
  static Stop server(std::uint16_t status) { return {Kind::server, status, {}}; }
  static Stop local(std::string text) { return {Kind::local, 0, std::move(text)}; }
  static Stop local(const Error& e) { return local(e.to_string()); }
  // Offline, SignIn, Update, Server(500), Local("text").
  std::string debug() const;
  bool operator==(const Stop&) const = default;
};

template <class T>
using Stopped = quorvella_base::Outcome<T, Stop>;

// A file the server said it lacks, and when to ask about it again.
struct Miss {
  std::string project;
  Want want;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point at;
  std::uint32_t tries = 0;
};

// A counting semaphore whose waiters are served in the order they came.
class Permits {
 public:
  explicit Permits(std::size_t n) : free_(n) {}
  boost::asio::awaitable<void> take();
  void give();

 private:
  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<runtime::Park>> waiters_;
};

std::uint64_t free_disk(const std::filesystem::path& path);

class Engine final : public Media, public std::enable_shared_from_this<Engine> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Builds the engine and registers it; starts no task.
  static std::shared_ptr<Engine> make(db::Db db, hub::Hub hub, std::shared_ptr<sync::net::Transport> transport,
                                      std::shared_ptr<store::Store> store,
                                      std::shared_ptr<sync::net::AccessToken> token, runtime::Runtime& rt);

  // Media
  std::optional<std::pair<std::string, Want>> want_of(const std::filesystem::path& path) override;
  std::shared_ptr<Fetching> fetching(std::string_view project, const Want& want) override;
  std::optional<std::filesystem::path> get(std::string_view project, const Want& want,
                                           std::chrono::milliseconds wait) override;
  bool here(std::string_view project, const Want& want) override;
  void shown(const std::filesystem::path& path) override;
  std::optional<Served> serve_picture(const std::filesystem::path& path) override;
  std::optional<std::vector<std::byte>> stand_in(const std::filesystem::path& path) override;
  std::optional<std::vector<std::byte>> stand_in_of(std::string_view project, std::string_view hash) override;
  Result<Ranged> serve_missing(const std::filesystem::path& path, std::optional<std::string_view> range) override;
  void set_open(std::string project_id) override;

  // POSTs `path` to the API server; marks the engine offline when the server can't be reached.
  boost::asio::awaitable<Stopped<sync::net::Resp>> call(std::string path, boost::json::value body,
                                                        sync::net::Headers headers);
  // One refresh and one repeat after a 401; 426 and 500+ are stops, every other status the answer.
  boost::asio::awaitable<Stopped<sync::net::Resp>> call_as(std::string path, boost::json::value body,
                                                           sync::net::Headers headers, bool mark_offline);

  // The server lacks this file: it is not asked about again for a while (`later`).
  void missed(std::string_view project, const Want& want);
  // Puts those files off: 15, 45, 135, 405, then 600 s.
  void later(const std::vector<std::string>& keys);
  // The earliest time a recent miss is due again.
  std::optional<std::chrono::steady_clock::time_point> next_recheck();
  // A snapshot of the misses, for the recheck and tests.
  std::map<std::string, Miss> misses_now();

  // The download itself: true (here), false (not this time) or a stop. Run by the download task.
  boost::asio::awaitable<Stopped<bool>> fetch(std::string project, Want want, std::shared_ptr<Fetching> fetching);
  // The posters and strips of an account video that lacks them: made here from the original, or
  // brought. True when both are here on return. Run after an original video arrived.
  boost::asio::awaitable<bool> video_sizes(std::string project, std::string hash);

  // One upload pass: batches of due rows until none is left, or the first stop. A batch none of
  // whose rows the server answered ends the pass; its rows wait for the next round.
  boost::asio::awaitable<Stopped<void>> save_all(sync::net::Headers headers);
  // Records the save the server named, sends the bytes (one PUT or parts), then commits.
  boost::asio::awaitable<Stopped<void>> send(const sync::net::Headers& headers, Unsaved row, const boost::json::value& item);
  boost::asio::awaitable<Stopped<void>> commit(const sync::net::Headers& headers, const Unsaved& row, std::string save);
  // Gives up the save under way: the next try, after the back-off, starts from the first byte.
  boost::asio::awaitable<Stopped<void>> restart(const Unsaved& row, std::string why);
  // The file couldn't be read: gone when it no longer exists, else "unreadable".
  boost::asio::awaitable<Stopped<void>> vanished(const Unsaved& row);

  // Removes saved files the account confirms it holds, least recently shown first, until the
  // cache is within its budget (half of it when urgent) and the volume has 2 GB free. Answers
  // the bytes removed.
  boost::asio::awaitable<Stopped<std::uint64_t>> evict(sync::net::Headers headers, bool urgent);
  // A fifth of the volume's free space, at most 50 GB.
  std::uint64_t budget(const std::filesystem::path& path) const;
  std::uint64_t free_space(const std::filesystem::path& path) const {
    return free_disk_ ? free_disk_(path) : free_disk(path);
  }
  // Takes out the shown times gathered since the last round.
  std::map<std::string, std::int64_t> take_shown();

  // A full round: scan, shown times, uploads, eviction, then a recheck.
  boost::asio::awaitable<Stopped<void>> round();
  // Asks the server again about the misses that are due.
  boost::asio::awaitable<Stopped<void>> recheck();

  const db::Db& db() const { return db_; }
  // Fired when a miss is recorded: the task works out its timer again.
  runtime::Notice& wake() { return wake_; }
  sync::net::AccessToken& token() { return *token_; }
  runtime::Runtime& runtime() { return *rt_; }

  // Tests: the monotonic clock of the misses; the write of a downloaded chunk (an ENOSPC seam);
  // what a full disk runs (the urgent eviction pass).
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_writer(std::function<long(int fd, const void* bytes, std::size_t n)> write) { write_ = std::move(write); }
  void on_full_disk(std::function<void()> evict) { evict_urgently_ = std::move(evict); }
  // Tests: the free space of a volume (a statvfs seam).
  void set_free_disk(std::function<std::uint64_t(const std::filesystem::path&)> f) { free_disk_ = std::move(f); }
  std::optional<std::string> open_film() { return *open_.locked(); }

  Engine(db::Db db, hub::Hub hub, std::shared_ptr<sync::net::Transport> transport, std::shared_ptr<store::Store> store,
         std::shared_ptr<sync::net::AccessToken> token, runtime::Runtime& rt);

 private:
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // The download task of one want.
  boost::asio::awaitable<void> download(std::string project, std::string key, Want want,
                                        std::shared_ptr<Fetching> fetching);
  // Starts or joins a download nobody waits for.
  void fetching_dropped(std::string_view project, const Want& want);
  void start_download(std::string project, std::string key, Want want, std::shared_ptr<Fetching> fetching);
  // One answer item of view-urls for `item`, or why there is none.
  struct Viewed;
  boost::asio::awaitable<Stopped<std::optional<Viewed>>> view(const std::string& project, const boost::json::value& item,
                                                              const sync::net::Headers& headers);

  boost::asio::awaitable<Stopped<void>> resume(const sync::net::Headers& headers, Unsaved row);
  // True when the answer settled at least one row.
  boost::asio::awaitable<Stopped<bool>> send_group(const sync::net::Headers& headers, std::vector<Unsaved> group);
  // One film's candidates asked of the server: the hashes it holds, none after a status other
  // than 200.
  boost::asio::awaitable<Stopped<std::optional<std::vector<std::string>>>> holds(const sync::net::Headers& headers,
                                                                                const std::string& project,
                                                                                const std::vector<std::string>& hashes);

  db::Db db_;
  hub::Hub hub_;
  std::shared_ptr<sync::net::Transport> transport_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<sync::net::AccessToken> token_;
  runtime::Runtime* rt_;
  locks::Locked<std::optional<std::string>> open_;
  locks::Locked<std::map<std::string, std::shared_ptr<Fetching>>> in_flight_;
  locks::Locked<std::map<std::string, Miss>> misses_;
  locks::Locked<std::map<std::string, std::int64_t>> shown_at_;
  std::shared_ptr<Permits> download_permits_ = std::make_shared<Permits>(8);
  runtime::AsyncLock round_lock_;
  runtime::Notice wake_;
  Clock clock_;
  std::function<long(int, const void*, std::size_t)> write_;
  std::function<void()> evict_urgently_;
  std::function<std::uint64_t(const std::filesystem::path&)> free_disk_;
};

// Free bytes of the volume holding `path` for an unprivileged writer; the largest number when
// that can't be told (free space is then never the reason to evict).
std::uint64_t free_disk(const std::filesystem::path& path);

// The engine serving `db` (the same shared state, not the same path), if one lives.
std::shared_ptr<Engine> engine_of(const db::Db& db);

// Runs a database or file step on the blocking pool with a clone of `db`; a step that throws
// becomes `Other` "media: …".
template <class T, class F>
boost::asio::awaitable<Result<T>> blocking(runtime::BlockingPool& pool, const db::Db& db, F& step) {
  db::Db clone = db;
  auto job = [&clone, &step]() -> Result<T> { return step(clone); };
  try {
    co_return co_await runtime::spawn_blocking(pool, job);
  } catch (const std::exception& e) {
    co_return Error::other(std::string("media: ") + e.what());
  } catch (...) {
    co_return Error::other("media: a step failed");
  }
}

}  // namespace quorvella_core::blobs
