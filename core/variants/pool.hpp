#pragma once
// The picture-size pool: a fixed set of worker threads makes the ladder of sizes of every stored
// picture and upload, and writes its ThumbHash, width and height back into all rows of its hash.
//
// One `Inner` is shared by every `Pool` handle and every thread of the pool. `state` guards the
// queue and the bookkeeping of each hash, and the work signal is waited on with it; the place
// cache and the sizes `serve` found have a mutex of their own; the database writer is taken only
// for the write-back. No two of these are ever held at once: a worker lets `state` go before it
// makes a picture, `place` and `serve` let the cache go before they query or read a file, and the
// write-back lets the writer go before it locks `state`.
// A hash is made by one worker at a time: `enqueue` refuses a running hash, and `take` moves a
// hash from `queued` to `running` under the same lock.
//
// The threads stop when the last handle goes, so a test's pool does not outlive the test.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/blobs/media.hpp"
#include "core/db/db.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::hub {
class Hub;
}

namespace quorvella_core::variants {

// A page is asking for a size of this picture now; also clears a failed mark.
inline constexpr std::uint8_t asked = 3;
// A picture or upload whose ThumbHash is not written yet.
inline constexpr std::uint8_t fresh = 2;
// Every picture, once a start, to fill in lost sizes.
inline constexpr std::uint8_t backlog = 0;

struct Queued {
  std::string hash;
  std::uint64_t seq = 0;
  std::uint8_t priority = 0;
};

// Heap order: the higher priority first, then the older entry.
struct Later {
  bool operator()(const Queued& a, const Queued& b) const {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.seq > b.seq;
  }
};

struct State {
  // May hold outdated entries: `take` drops those whose priority `queued` no longer gives.
  std::priority_queue<Queued, std::vector<Queued>, Later> queue;
  std::map<std::string, std::uint8_t, std::less<>> queued;
  std::set<std::string, std::less<>> running;
  std::set<std::string, std::less<>> failed;
  std::uint64_t seq = 0;
};

// One film folder holding a hash: a row of `places`.
struct Place {
  std::string project_id;
  std::filesystem::path dir;
  std::filesystem::path path;  // the picture's own file
  std::uint32_t longest = 0;   // the row's, else the file header's (upright), else 0
  bool has_thumbhash = false;
  bool sized = false;          // the row has a width and a height
};

struct Dims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dims&) const = default;
};

struct Made {
  std::vector<std::uint8_t> thumbhash;
  std::optional<Dims> dims;  // none when the ThumbHash came from the 128 size file
};

// A made size `serve` answered, with the place it came from: asked again while the place cache
// still gives that place, it is read straight from `file` (a size never changes under its hash).
struct Served {
  Place place;
  std::filesystem::path file;
  std::string_view content_type;
};

struct Inner {
  explicit Inner(db::Db db) : db(std::move(db)) {}

  db::Db db;
  std::mutex state_mutex;
  State state;
  std::condition_variable work;
  std::mutex cache_mutex;
  std::map<std::string, Place, std::less<>> cache;
  // Under `cache_mutex` too: by hash, one slot per asked rung, 128 … 2048.
  std::map<std::string, std::array<std::shared_ptr<const Served>, 5>, std::less<>> served;

  // Set once, read without a lock.
  blobs::Media* media() const { return media_.load(std::memory_order_acquire); }
  void set_media(std::shared_ptr<blobs::Media> engine);

  std::atomic<bool> stopping{false};
  // Rung by a hub event the watcher waits for and by the stop; under `watch_mutex`, which is
  // never held with another lock of the pool or with the hub's.
  std::mutex watch_mutex;
  std::condition_variable watch_bell;
  bool watch_rung = false;
  std::atomic<std::uint64_t> watched{0};  // hub events the watcher has acted on

 private:
  std::mutex media_mutex_;
  std::shared_ptr<blobs::Media> media_owner_;
  std::atomic<blobs::Media*> media_{nullptr};
};

class Pool {
 public:
  Inner& inner() const { return *life_->inner; }
  const std::shared_ptr<Inner>& shared() const { return life_->inner; }

 private:
  friend Pool start(db::Db db, unsigned count);
  friend void watch(const Pool& pool, const hub::Hub& hub);
  struct Life {
    std::shared_ptr<Inner> inner;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    ~Life();
  };
  explicit Pool(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  std::shared_ptr<Life> life_;
};

// Two below the processor count, at least one; one when the count is unknown (0).
unsigned workers(unsigned processors);
unsigned workers();

// The pool with `count` worker threads "variants-0" … running.
Pool start(db::Db db, unsigned count);
// Subscribes to the hub now and starts "variants-watch", which waits on the hub and looks for new
// pictures as soon as any change other than `assistant_delta` comes (then at most every 250 ms
// while changes keep coming), and at least every 5 s. It ends with the pool.
void watch(const Pool& pool, const hub::Hub& hub);
// Every hash with a row lacking its ThumbHash, at `fresh`; answers how many were handed on.
Result<std::size_t> queue_new(const Pool& pool);
// Every hash, at `backlog`.
Result<std::size_t> queue_backlog(const Pool& pool);
// The first engine stays; a later one is dropped.
void set_media(const Pool& pool, std::shared_ptr<blobs::Media> engine);
// Ignores anything but 64 hexadecimal digits, a running hash, a failed one below `asked`, and a
// hash already waiting at this priority or above.
void enqueue(const Pool& pool, std::string_view hash, std::uint8_t priority);

// The next entry, with `state` locked; none when nothing is waiting.
std::optional<Queued> take(State& state);
// Makes one taken picture and settles its state (done, or failed with a log line).
void run(Inner& inner, const Queued& entry);

// ---- what the pool holds; a pool of 0 workers is driven through these (tests) ----

// One hash: waiting (at its priority), being made, failed.
struct Standing {
  std::optional<std::uint8_t> queued;
  bool running = false;
  bool failed = false;
  bool operator==(const Standing&) const = default;
};
Standing standing(const Pool& pool, std::string_view hash);
// Nothing waiting and nothing being made.
bool settled(const Pool& pool);
// Takes the next entry as a worker does; none when nothing is waiting.
std::optional<Queued> take(const Pool& pool);
// `run` of a taken entry, as a worker does it.
void run(const Pool& pool, const Queued& entry);
// How many hub events the watcher has read and acted on (looked, when they asked for a look).
std::uint64_t watched(const Pool& pool);

// Where the page's picture lives, cached while its file exists.
std::optional<Place> place(const Pool& pool, std::string_view hash);
// Every film folder holding the hash: rows whose file exists first, pictures before uploads.
Result<std::vector<Place>> places(const db::Conn& db, std::string_view hash);

// The size file of a rung: "variants/<hash>/<size>.jpg", else ".png", when it is a file.
std::optional<std::filesystem::path> find(const std::filesystem::path& dir, std::string_view hash, std::uint32_t size);
// The rungs of the ladder of `longest` with no size file, ascending.
std::vector<std::uint32_t> missing(const std::filesystem::path& dir, std::string_view hash, std::uint32_t longest);

// Makes the missing sizes of the picture; none when nothing was missing and no ThumbHash wanted.
// A missing picture file is `NotFound` with its path.
Result<std::optional<Made>> ensure(const std::filesystem::path& picture, const std::filesystem::path& dir,
                                   std::string_view hash, std::uint32_t longest, bool want_thumbhash);

// The JPEG sent with a generation request: a large stored picture's 2048 size file when there is
// one, else the picture fitted into 2048.
Result<std::vector<std::byte>> reference_jpeg(const std::filesystem::path& picture);

// Width and height from the file's header, as the picture stands (its orientation applied).
Result<Dims> upright_dims(const std::filesystem::path& picture);

}  // namespace quorvella_core::variants
