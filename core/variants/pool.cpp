/*
 * Turns hashes of stored pictures and uploads into size files on disk and into ThumbHash, width
 * and height values in the database. A hash enters through `enqueue_into`, from a caller, from a
 * query in `queue_all` or from the watcher thread, which reacts to hub events. A worker's `take`
 * moves it to `running`; `run` then finds its rows with `places`, makes what is lacking with
 * `ensure_on` and stores the result with `write_back`. `run` must follow `take`, as it ends by
 * clearing the hash from `running`. Callers, workers and the watcher share one `Inner`.
 */
#include "core/variants/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "core/db/tx.hpp"
#include "core/hub/broadcast.hpp"
#include "core/hub/hub.hpp"
#include "core/reads/read.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "core/store/jpeg.hpp"
#include "core/store/pictures.hpp"
#include "core/sync/origin.hpp"
#include "gen/pictures/ladder.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::variants {

namespace fs = std::filesystem;
namespace pictures = quorvella_gen::pictures;

namespace {

using quorvella_base::bytes_of;
using quorvella_base::is_file;

// Linux refuses a thread name of more than 15 characters plus the ending zero; without the cut a
// longer name would not be set at all.
void name_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }


// The stop is tested before `take`, so hashes still waiting at the stop are dropped and a worker
// finishes at most the picture in hand. After a wake-up both the stop and the queue are looked at
// again, so a false wake-up, or an entry another worker took first, does no harm.
void work_loop(const std::shared_ptr<Inner>& inner) {
  sync::set_thread_origin(sync::system);
  for (;;) {
    std::optional<Queued> entry;
    {
      std::unique_lock lock(inner->state_mutex);
      for (;;) {
        if (inner->stopping.load(std::memory_order_acquire)) return;
        entry = take(inner->state);
        if (entry) break;
        inner->work.wait(lock);
      }
    }
    // The lock is gone by now and has to be: `run` takes `state_mutex` itself, and would block
    // forever on one held here.
    run(*inner, *entry);
  }
}

// Queues a hash or raises its priority. The heap can't change an entry in place, so a raise pushes
// a second one: a hash waiting at 0 and then asked at 3 has two entries while `queued` says 3, so
// `take` gives out the entry at 3 and later drops the one at 0.
void enqueue_into(Inner& inner, std::string_view hash, std::uint8_t priority) {
  if (!store::is_hash(hash)) return;
  {
    std::lock_guard lock(inner.state_mutex);
    State& s = inner.state;
    // Of the named priorities `asked` alone is above `fresh`, so a page's request gives a failed
    // hash another try, while the watcher's looks and the backlog don't.
    if (priority > fresh) {
      if (auto it = s.failed.find(hash); it != s.failed.end()) s.failed.erase(it);
    }
    // A failed hash whose ThumbHash is still empty is found again by each look of the watcher;
    // without this test it would be tried and logged each time.
    if (s.failed.contains(hash) || s.running.contains(hash)) return;
    auto it = s.queued.find(hash);
    if (it != s.queued.end() && it->second >= priority) return;
    // Entries of equal priority go out in the order of this counter. A raised hash gets a new
    // number, so it queues behind those already waiting at its new priority.
    ++s.seq;
    if (it != s.queued.end())
      it->second = priority;
    else
      s.queued.emplace(std::string(hash), priority);
    s.queue.push(Queued{std::string(hash), s.seq, priority});
  }
  inner.work.notify_one();
}

// Answers how many hashes the query found, including those `enqueue_into` refused as running,
// failed or already waiting.
Result<std::size_t> queue_all(Inner& inner, std::string_view sql, std::uint8_t priority) {
  BOOST_OUTCOME_TRY(auto found, reads::first_texts(*inner.db.read(), sql));
  for (const auto& hash : found) enqueue_into(inner, hash, priority);
  return found.size();
}

// `UNION` drops duplicates, so a hash with both a picture row and an upload row is handed on once.
// A row with a ThumbHash but no width or height isn't found here; `run` fills those in when the
// backlog reaches the hash.
constexpr std::string_view new_sql =
    "SELECT hash FROM images WHERE thumbhash IS NULL UNION SELECT sha256 FROM uploads WHERE thumbhash IS NULL";
constexpr std::string_view all_sql = "SELECT hash FROM images UNION SELECT sha256 FROM uploads";

// The pictures, then the uploads of the hash, under one hold of the writer.
Result<void> write_back(const db::Db& db, std::string_view hash, const Made& made) {
  const db::Blob thumbhash{bytes_of(made.thumbhash)};
  auto w = db.conn();
  const db::Connection& c = *w;
  // Without `dims` the ThumbHash came from the 128 size file, whose width and height aren't the
  // picture's, so the rows keep the values they have.
  if (made.dims) {
    const auto width = static_cast<std::int64_t>(made.dims->width), height = static_cast<std::int64_t>(made.dims->height);
    BOOST_OUTCOME_TRY(c.execute("UPDATE images SET thumbhash = ?1, w = ?2, h = ?3 WHERE hash = ?4", thumbhash, width,
                                height, hash));
    BOOST_OUTCOME_TRY(c.execute("UPDATE uploads SET thumbhash = ?1, w = ?2, h = ?3 WHERE sha256 = ?4", thumbhash,
                                width, height, hash));
  } else {
    BOOST_OUTCOME_TRY(c.execute("UPDATE images SET thumbhash = ?1 WHERE hash = ?2", thumbhash, hash));
    BOOST_OUTCOME_TRY(c.execute("UPDATE uploads SET thumbhash = ?1 WHERE sha256 = ?2", thumbhash, hash));
  }
  return success();
}

// Every size of a fresh JPEG in one pass: decoded once, straight into the largest size.
Result<Made> make_all(std::span<const std::byte> bytes, const fs::path& dir, std::string_view hash, unsigned threads) {
  BOOST_OUTCOME_TRY(auto ladder, pictures::encode_ladder(bytes, threads));
  std::vector<store::Named> files;
  for (const auto& rung : ladder.rungs)
    files.push_back({fmt::format("{}.{}", rung.longest, rung.encoded.ext), rung.encoded.bytes});
  BOOST_OUTCOME_TRY(store::write_atomic_all(dir / "variants" / std::string(hash), files));
  return Made{std::move(ladder.thumbhash), Dims{ladder.size.width, ladder.size.height}};
}

// Makes the sizes that have no file, for a picture that isn't a JPEG or already has some sizes.
// Existing files are kept, but the 128 rung is fitted even when its file is there, because the
// ThumbHash is computed from that small picture; with no 128 rung in the ladder it comes from the
// base.
Result<Made> make_missing(std::span<const std::byte> bytes, const fs::path& dir, std::string_view hash) {
  BOOST_OUTCOME_TRY(pictures::Rgba picture, pictures::decode_srgb(bytes));
  // Tested once on the whole picture and passed to each `encode`, so the sizes made in this pass
  // agree on it whatever a shrunken copy would show.
  const bool transparent = pictures::has_transparency(picture);
  BOOST_OUTCOME_TRY(pictures::Rgba base, pictures::fit(picture, 2048));
  const auto rungs = pictures::ladder(std::max(picture.width, picture.height));
  std::optional<pictures::Rgba> smallest;
  for (auto it = rungs.rbegin(); it != rungs.rend(); ++it) {
    const bool there = find(dir, hash, *it).has_value();
    if (there && *it != 128) continue;
    // Every size from the 2048 base, never from the size above it.
    BOOST_OUTCOME_TRY(pictures::Rgba fitted, pictures::fit(base, *it));
    if (!there) {
      BOOST_OUTCOME_TRY(auto encoded, pictures::encode(fitted, transparent));
      BOOST_OUTCOME_TRY(store::write_atomic(dir / "variants" / std::string(hash) / fmt::format("{}.{}", *it, encoded.ext),
                                            encoded.bytes));
    }
    if (*it == 128) smallest = std::move(fitted);
  }
  BOOST_OUTCOME_TRY(auto thumbhash, pictures::thumbhash_of(smallest ? *smallest : base));
  // The size of the decoded picture, not of the base: one of 6000 by 4000 is written back as that,
  // though the base was fitted into 2048.
  return Made{std::move(thumbhash), Dims{picture.width, picture.height}};
}

// Every failure gives none instead of an error, so a damaged 128 size file sends `ensure_on` back
// to the original.
std::optional<std::vector<std::uint8_t>> thumbhash_of_file(const fs::path& file) {
  auto bytes = store::read_file(file);
  if (!bytes) return std::nullopt;
  auto decoded = pictures::decode_srgb(bytes.value());
  if (!decoded) return std::nullopt;
  auto thumbhash = pictures::thumbhash_of(decoded.value());
  if (!thumbhash) return std::nullopt;
  return std::move(thumbhash).value();
}

// `ensure` with the picture library's threads capped (0: its own count).
Result<std::optional<Made>> ensure_on(const fs::path& picture, const fs::path& dir, std::string_view hash,
                                      std::uint32_t longest, bool want_thumbhash, unsigned threads);

}  // namespace

// The owner is stored before the pointer is published with release, which pairs with the acquire
// in `media()`. The owner is not replaced afterwards, so a raw pointer from `media()` stays valid
// while `Inner` lives. A null engine is ignored and leaves the place open for a later one.
void Inner::set_media(std::shared_ptr<blobs::Media> engine) {
  if (!engine) return;
  std::lock_guard lock(media_mutex_);
  if (media_owner_) return;
  media_owner_ = std::move(engine);
  media_.store(media_owner_.get(), std::memory_order_release);
}

// Blocks until the pictures in hand are finished. The flag is set under `state_mutex` so that a
// worker that has just tested it can't fall asleep after the signal and miss it; taking
// `watch_mutex` before the second signal does the same for the watcher.
Pool::Life::~Life() {
  {
    std::lock_guard lock(inner->state_mutex);
    inner->stopping.store(true, std::memory_order_release);
  }
  inner->work.notify_all();
  {
    std::lock_guard lock(inner->watch_mutex);
    inner->watch_rung = true;
  }
  inner->watch_bell.notify_all();
  std::lock_guard lock(threads_mutex);
  for (auto& t : threads) {
    // A thread can't join itself, so if the last handle goes on one of the pool's own threads,
    // that thread is detached. It still has its own pointer to `Inner` and ends at its next test
    // of the stop.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

// 8 processors give 6 workers, 4 give 2, and 3 or fewer give 1. The test comes before the
// subtraction because unsigned 0 - 2 would wrap to a huge count.
unsigned workers(unsigned processors) { return processors > 3 ? processors - 2 : 1; }

unsigned workers() { return workers(std::thread::hardware_concurrency()); }

Pool start(db::Db db, unsigned count) {
  auto life = std::make_shared<Pool::Life>();
  life->inner = std::make_shared<Inner>(std::move(db));
  for (unsigned i = 0; i < count; ++i) {
    try {
      // The thread captures `inner`, not `life`: a thread that held `life` would keep the last
      // handle from reaching `~Life`, and the pool would not stop.
      life->threads.emplace_back([inner = life->inner, i] {
        name_thread(fmt::format("variants-{}", i));
        work_loop(inner);
      });
    } catch (const std::system_error&) {
      // The pool works with fewer threads.
    }
  }
  return Pool(std::move(life));
}

namespace {

// The watcher's waker on the hub: a send (or the hub's close) rings the pool's watch bell. It
// runs with the channel's lock held and takes only `watch_mutex`.
class WatchBell final : public hub::detail::Waker {
 public:
  explicit WatchBell(Inner& inner) : inner_(inner) {}
  // The flag keeps the ring, not the signal alone: a send that comes while the watcher is busy is
  // noticed at its next wait for the bell.
  void wake() noexcept override {
    {
      std::lock_guard lock(inner_.watch_mutex);
      inner_.watch_rung = true;
    }
    inner_.watch_bell.notify_one();
  }

 private:
  Inner& inner_;
};

// What came from the hub since the last read: everything there is is read, and `bell` is left
// armed for the next send.
struct Came {
  bool change = false;  // any event but `assistant_delta`, or missed events
  std::uint64_t read = 0;
  bool closed = false;
};

Came came(hub::Receiver<hub::AppEvent>& rx, WatchBell& bell) {
  Came out;
  while (auto got = rx.try_recv(bell)) {
    if (std::holds_alternative<hub::Closed>(*got)) {
      out.closed = true;
      return out;
    }
    ++out.read;
    if (const auto* event = std::get_if<hub::AppEvent>(&*got)) {
      if (event->get_if<hub::events::AssistantDelta>() == nullptr) out.change = true;
    } else {
      // One of the missed events may have been about a new picture, so they ask for a look. Such a
      // report adds one to `read`, however many events it stands for.
      out.change = true;
    }
  }
  return out;
}

}  // namespace

void watch(const Pool& pool, const hub::Hub& hub) {
  // Subscribing on the caller's thread means that events sent before the new thread first runs are
  // not lost to it.
  auto rx = std::make_shared<hub::Receiver<hub::AppEvent>>(hub.subscribe());
  std::shared_ptr<Inner> inner = pool.life_->inner;
  auto loop = [inner, rx] {
    name_thread("variants-watch");
    sync::set_thread_origin(sync::system);
    using clock = std::chrono::steady_clock;
    constexpr auto spacing = std::chrono::milliseconds(250);
    constexpr auto backstop = std::chrono::seconds(5);
    WatchBell bell(*inner);
    auto last = clock::now();
    // Waits for the bell, the stop or `until`; answers false at the stop.
    auto wait = [&](clock::time_point until, bool for_bell) {
      std::unique_lock lock(inner->watch_mutex);
      inner->watch_bell.wait_until(lock, until, [&] {
        return inner->stopping.load(std::memory_order_acquire) || (for_bell && inner->watch_rung);
      });
      // Cleared by a wait for the bell alone, after which the loop reads the hub again, so no
      // event is left behind. A ring during the spacing wait doesn't shorten it and stays set; at
      // worst it costs one empty pass later.
      if (for_bell) inner->watch_rung = false;
      return !inner->stopping.load(std::memory_order_acquire);
    };
    for (;;) {
      const Came now = came(*rx, bell);
      if (now.closed) break;
      // `last` begins at the watcher's start, so without any change the first look comes after 5
      // s. A run of `assistant_delta` events wakes the loop but brings no look before that time is
      // up.
      const bool look = now.change || clock::now() - last >= backstop;
      if (look) {
        // Taken before the query, so the query's own time counts towards the spacing: one of 100
        // ms leaves 150 ms to wait, one of 300 ms leaves none.
        last = clock::now();
        if (auto queued = queue_all(*inner, new_sql, fresh); !queued)
          spdlog::warn("couldn't look for new images: {}", queued.error().to_string());
      }
      // Added after the look, with release, so a thread that sees the new count through `watched`
      // also finds that look done.
      inner->watched.fetch_add(now.read, std::memory_order_release);
      // A burst of changes is one look per spacing.
      if (look ? !wait(last + spacing, false) : !wait(last + backstop, true)) break;
    }
    rx->disarm();  // before the bell goes
  };
  // `watch` may be called from several threads, hence the lock; `start` needs none, as nobody else
  // has its `Life` yet.
  std::lock_guard lock(pool.life_->threads_mutex);
  try {
    pool.life_->threads.emplace_back(std::move(loop));
  } catch (const std::system_error&) {
    // The pool still works without a watcher, but hashes then come only from `enqueue`,
    // `queue_new` and `queue_backlog`.
    spdlog::warn("couldn't start the watcher of new images");
  }
}

Result<std::size_t> queue_new(const Pool& pool) { return queue_all(pool.inner(), new_sql, fresh); }

Result<std::size_t> queue_backlog(const Pool& pool) { return queue_all(pool.inner(), all_sql, backlog); }

void set_media(const Pool& pool, std::shared_ptr<blobs::Media> engine) { pool.inner().set_media(std::move(engine)); }

void enqueue(const Pool& pool, std::string_view hash, std::uint8_t priority) {
  enqueue_into(pool.inner(), hash, priority);
}

std::optional<Queued> take(State& s) {
  while (!s.queue.empty()) {
    Queued entry = s.queue.top();
    s.queue.pop();
    auto it = s.queued.find(entry.hash);
    // A hash absent from `queued` was already taken through another entry; a different priority
    // means it was raised after this entry was pushed.
    if (it == s.queued.end() || it->second != entry.priority) continue;  // outdated
    s.queued.erase(it);
    s.running.insert(entry.hash);
    return entry;
  }
  return std::nullopt;
}

std::uint64_t watched(const Pool& pool) { return pool.inner().watched.load(std::memory_order_acquire); }

// All three answers come from one hold of the lock, so a hash that `take` is moving can't seem to
// be neither waiting nor running.
Standing standing(const Pool& pool, std::string_view hash) {
  Inner& inner = pool.inner();
  std::lock_guard lock(inner.state_mutex);
  Standing out;
  if (auto it = inner.state.queued.find(hash); it != inner.state.queued.end()) out.queued = it->second;
  out.running = inner.state.running.contains(hash);
  out.failed = inner.state.failed.contains(hash);
  return out;
}

bool settled(const Pool& pool) {
  Inner& inner = pool.inner();
  std::lock_guard lock(inner.state_mutex);
  // `queued` is asked and not the heap, which may still hold outdated entries when no work is
  // left.
  return inner.state.queued.empty() && inner.state.running.empty();
}

// The caller must pass the entry to `run`. Otherwise the hash stays in `running`, `enqueue` keeps
// refusing it and `settled` stays false.
std::optional<Queued> take(const Pool& pool) {
  std::lock_guard lock(pool.inner().state_mutex);
  return take(pool.inner().state);
}

void run(const Pool& pool, const Queued& entry) { run(pool.inner(), entry); }

void run(Inner& inner, const Queued& entry) {
  // Workers making pictures side by side keep the processors busy between them: each picture
  // gets its share of them, not a full set of the picture library's threads on top.
  unsigned threads = 0;
  {
    std::lock_guard lock(inner.state_mutex);
    // `running` already includes this hash. With 16 processors a lone picture gets 16 threads and
    // one that starts as the fourth gets 4, a share it keeps even when the others finish first.
    const auto side_by_side = static_cast<unsigned>(std::max<std::size_t>(inner.state.running.size(), 1));
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0) threads = std::max(1u, cores / side_by_side);
  }
  // The lambda gathers the early returns of the steps into `outcome`, so a failure also reaches
  // the code below that takes the hash out of `running`.
  auto outcome = [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(auto found, places(inner.db, entry.hash));
    // A hash without rows gets no failed mark, so it can be queued again at any priority once a
    // row exists.
    if (found.empty()) return success();
    // The front row lacks its file only when all rows do. Sizes are made in this one folder, while
    // the write-back reaches all rows of the hash.
    const Place& p = found.front();
    // Rows of one hash may disagree (an upload of bytes a picture already has): any row
    // lacking its ThumbHash or its size asks for them.
    const bool unsized = std::any_of(found.begin(), found.end(), [](const Place& x) { return !x.sized; });
    const bool want = unsized || std::any_of(found.begin(), found.end(), [](const Place& x) { return !x.has_thumbhash; });
    BOOST_OUTCOME_TRY(auto made, ensure_on(p.path, p.dir, entry.hash, p.longest, want, threads));
    if (!made) return success();
    // The ThumbHash came from the 128 size file, so the picture's header is read for the size. If
    // that fails, the ThumbHash is still written and width and height stay as they are.
    if (!made->dims && unsized) {
      if (auto dims = upright_dims(p.path)) made->dims = dims.value();
    }
    return write_back(inner.db, entry.hash, *made);
  }();
  std::lock_guard lock(inner.state_mutex);
  inner.state.running.erase(entry.hash);
  if (outcome) return;
  if (outcome.error().kind() == Error::Kind::NotFound)
    spdlog::debug("no original for {}; its copies wait for it", entry.hash);
  else
    spdlog::warn("couldn't make the copies of {} (priority {}): {}", entry.hash, entry.priority,
                 outcome.error().to_string());
  // A missing original is marked as well, so its return alone brings no new try: that takes an
  // `enqueue` at `asked`.
  inner.state.failed.insert(entry.hash);
}

Result<std::vector<Place>> places(const db::Conn& db, std::string_view hash) {
  std::vector<Place> out;
  {
    // The block ends the reader's life before the files are looked up and headers read.
    auto reader = db.read();
    BOOST_OUTCOME_TRY(reader->for_each(
        "SELECT p.dir, i.path, MAX(i.w, i.h), i.thumbhash IS NOT NULL, p.id, i.w > 0 AND i.h > 0 "
        "FROM images_here i JOIN projects p ON p.id = i.project_id WHERE i.hash = ?1 "
        "UNION ALL "
        "SELECT p.dir, u.path, MAX(COALESCE(u.w, 0), COALESCE(u.h, 0)), u.thumbhash IS NOT NULL, p.id, "
        "COALESCE(u.w, 0) > 0 AND COALESCE(u.h, 0) > 0 "
        "FROM uploads_here u JOIN projects p ON p.id = u.project_id WHERE u.sha256 = ?1",
        [&](const db::Row& row) -> Result<void> {
          Place p;
          BOOST_OUTCOME_TRY(auto dir, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(auto path, row.get<std::string>(1));
          BOOST_OUTCOME_TRY(auto longest, row.get<std::int64_t>(2));
          BOOST_OUTCOME_TRY(p.has_thumbhash, row.get<bool>(3));
          BOOST_OUTCOME_TRY(p.project_id, row.get<std::string>(4));
          BOOST_OUTCOME_TRY(p.sized, row.get<bool>(5));
          p.dir = std::move(dir);
          p.path = std::move(path);
          p.longest = static_cast<std::uint32_t>(std::clamp<std::int64_t>(longest, 0, UINT32_MAX));
          out.push_back(std::move(p));
          return success();
        },
        hash));
  }
  // Stable, so pictures stay ahead of uploads among the rows with a file; `run` and `place` both
  // take the front row.
  const auto absent = std::stable_partition(out.begin(), out.end(), [](const Place& p) { return is_file(p.path); });
  // A row without a size (an upload recorded without one) takes its file's.
  for (auto p = out.begin(); p != absent; ++p) {
    if (p->longest != 0) continue;
    if (auto dims = upright_dims(p->path)) p->longest = std::max(dims.value().width, dims.value().height);
  }
  return out;
}

// The query runs with the cache unlocked, so two threads may look up one hash together, and the
// later result stays. A place whose file is gone is still returned, though not cached: callers
// must expect a path that can't be opened. A failed query answers none, just like a hash without
// rows.
std::optional<Place> place(const Pool& pool, std::string_view hash) {
  Inner& inner = pool.inner();
  {
    std::lock_guard lock(inner.cache_mutex);
    if (auto it = inner.cache.find(hash); it != inner.cache.end()) {
      // A purged film or a moved folder leaves the entry pointing nowhere: look again.
      if (is_file(it->second.path)) return it->second;
      inner.cache.erase(it);
    }
  }
  auto found = places(inner.db, hash);
  if (!found || found.value().empty()) return std::nullopt;
  Place first = std::move(found.value().front());
  if (is_file(first.path)) {
    std::lock_guard lock(inner.cache_mutex);
    inner.cache.insert_or_assign(std::string(hash), first);
  }
  return first;
}

std::optional<fs::path> find(const fs::path& dir, std::string_view hash, std::uint32_t size) {
  const fs::path folder = dir / "variants" / std::string(hash);
  for (const char* ext : {".jpg", ".png"}) {
    fs::path p = folder / (std::to_string(size) + ext);
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> missing(const fs::path& dir, std::string_view hash, std::uint32_t longest) {
  std::vector<std::uint32_t> out;
  for (auto rung : pictures::ladder(longest))
    if (!find(dir, hash, rung)) out.push_back(rung);
  return out;
}

Result<std::optional<Made>> ensure(const fs::path& picture, const fs::path& dir, std::string_view hash,
                                   std::uint32_t longest, bool want_thumbhash) {
  return ensure_on(picture, dir, hash, longest, want_thumbhash, 0);
}

namespace {

// Tries the cheapest source first. With all sizes there, it returns at once or computes the
// ThumbHash from the 128 size file; the original is read only when a size is missing or that small
// file is of no use.
Result<std::optional<Made>> ensure_on(const fs::path& picture, const fs::path& dir, std::string_view hash,
                                      std::uint32_t longest, bool want_thumbhash, unsigned threads) {
  if (missing(dir, hash, longest).empty()) {
    if (!want_thumbhash) return std::optional<Made>{};
    if (auto small = find(dir, hash, 128)) {
      if (auto thumbhash = thumbhash_of_file(*small)) return std::optional<Made>(Made{std::move(*thumbhash), std::nullopt});
    }
  }
  auto bytes = store::read_file(picture);
  if (!bytes) {
    // `NotFound` lets `run` tell an absent original, logged at debug level, from a real read
    // failure, logged as a warning.
    if (bytes.error().io() && bytes.error().io()->os_code == ENOENT) return Error::not_found(picture.string());
    return std::move(bytes).error();
  }
  bool none_made = true;
  // All five rungs are tested whatever `longest` says, so existing sizes are noticed even when
  // that value is 0 or wrong. A single existing file leads to `make_missing`, which keeps it.
  for (std::uint32_t rung : {128u, 256u, 512u, 1024u, 2048u}) none_made = none_made && !find(dir, hash, rung);
  // A fresh JPEG (never transparent) takes the one-pass ladder; anything else is decoded whole.
  if (none_made && store::format_of(bytes.value()) == store::Format::Jpeg) {
    BOOST_OUTCOME_TRY(auto made, make_all(bytes.value(), dir, hash, threads));
    return std::optional<Made>(std::move(made));
  }
  BOOST_OUTCOME_TRY(auto made, make_missing(bytes.value(), dir, hash));
  return std::optional<Made>(std::move(made));
}

}  // namespace

Result<Dims> upright_dims(const fs::path& picture) {
  BOOST_OUTCOME_TRY(auto bytes, store::read_file(picture));
  BOOST_OUTCOME_TRY(auto dims, store::upright_dims(bytes));
  return Dims{dims.width, dims.height};
}

// The film folder is worked out from the path: "/films/a/images/<hash>.png" gives "/films/a", so
// the size file is sought under "/films/a/variants/<hash>". A path of another shape, a picture of
// 2048 or less, or an unusable size file falls through to the picture itself.
Result<std::vector<std::byte>> reference_jpeg(const fs::path& picture) {
  const std::string stem = picture.stem().string();
  const fs::path parent = picture.parent_path();
  if (store::is_hash(stem) && parent.has_parent_path() && parent.parent_path() != parent) {
    const fs::path dir = parent.parent_path();
    auto dims = upright_dims(picture);
    if (dims && std::max(dims.value().width, dims.value().height) > 2048) {
      if (auto size = find(dir, stem, 2048)) {
        // A ".jpg" size file is sent as it is; a ".png" one has to be turned into a JPEG first.
        auto sent = size->extension() == ".jpg" ? store::read_file(*size) : store::reference_jpeg(*size, 2048);
        if (sent) return std::move(sent).value();
        spdlog::warn("couldn't use {}: {}; sending the original", size->string(), sent.error().to_string());
      }
    }
  }
  return store::reference_jpeg(picture, 2048);
}

}  // namespace quorvella_core::variants
