// Bringing one wanted file from the object store into its place in the film folder.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/place.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/common/fsync.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::blobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvella_base::is_file;

namespace {

// Bytes asked for in one ranged request, 8 MiB. The last range is cut at the file's end, so a 20
// MiB file takes three requests: bytes 0 to 8388607, 8388608 to 16777215 and 16777216 to 20971519.
constexpr std::uint64_t chunk = 8u << 20;
constexpr std::string_view out_of_space = "This computer is out of space.";

// The original's hash for an original and for a size made from one; null for a `File`, so a file
// fetched by path sends no `MediaReady`.
const std::string* hash_of(const Want& want) {
  if (const auto* o = std::get_if<Original>(&want)) return &o->hash;
  if (const auto* s = std::get_if<Size>(&want)) return &s->of_hash;
  return nullptr;
}

// Tells pixel sizes such as "256" from named ones such as "poster" or "strip"; an empty size is
// not numeric.
bool numeric(std::string_view size) {
  return !size.empty() && std::all_of(size.begin(), size.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+'; });
}

void remove_quietly(const fs::path& p) {
  // The error code is dropped on purpose: a file already gone, or one that can't be removed, must
  // neither throw nor hide the outcome being returned.
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes the whole piece (through `write` when a test gives one); 0, or the errno that stopped it.
asio::awaitable<int> write_all(const std::function<long(int, const void*, std::size_t)>& write, int fd,
                               std::string_view piece) {
  // One write may take only part of the piece, so the rest goes round again. A write of 0 bytes
  // sets no errno and would loop for ever, hence EIO.
  for (std::string_view left = piece; !left.empty();) {
    const long n = write ? write(fd, left.data(), left.size()) : ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return n < 0 ? errno : EIO;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  co_return 0;
}

}  // namespace

// One answer about one item. `first` points into the storage of `body`: moving the whole struct
// takes that storage along and keeps it valid, while a copy would still point into the struct it
// was copied from.
struct Engine::Viewed {
  std::uint16_t status = 0;
  bool missing = false;
  const boost::json::object* first = nullptr;  // into `body`
  boost::json::value body;
};

// Answers a handle on the file's download, joining one in flight or starting it. Null means the
// want has no place on disk. A file already here, or one the account lately lacked, gets a handle
// that is finished from the start, so callers treat all cases alike by waiting on it.
std::shared_ptr<Fetching> Engine::fetching(std::string_view project, const Want& want) {
  std::string key = key_of(project, want);
  {
    auto flying = in_flight_.locked();
    if (auto it = flying->find(key); it != flying->end()) return it->second;
  }
  auto dest = dest_of(db_, project, want);
  if (!dest || !dest.value()) return nullptr;
  const fs::path& to = dest.value()->first;
  if (!to.has_filename()) return nullptr;
  auto made = std::make_shared<Fetching>(to, to.parent_path() / ("." + to.filename().string() + ".tmp-fetch"));
  // The twin counts too, because `fetch` puts a PNG picture size under that name instead of the
  // wanted one.
  if (is_file(to) || is_file(png_twin(to))) {
    made->finish(true);
    return made;
  }
  {
    auto m = misses_.locked();
    // A miss less than 600 whole seconds old is answered without asking again: at 599.9 s the cast
    // gives 599 and refuses, at 600 s a new download may start.
    if (auto it = m->find(key);
        it != m->end() && std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.since).count() < 600) {
      made->finish(false);
      return made;
    }
  }
  {
    // Looked up a second time because the lock was let go since the first look. Finding and adding
    // under one lock means that of two callers racing for a key only one adds it and starts a
    // download; the other joins.
    auto flying = in_flight_.locked();
    if (auto it = flying->find(key); it != flying->end()) return it->second;
    flying->emplace(key, made);
  }
  start_download(std::string(project), std::move(key), want, made);
  return made;
}

void Engine::start_download(std::string project, std::string key, Want want, std::shared_ptr<Fetching> fetching) {
  // The lambda captures nothing and takes everything as parameters: those are moved into the
  // coroutine's frame, whereas captures would die with the lambda while the download still runs.
  // `self` keeps the engine alive until it ends.
  auto task = [](std::shared_ptr<Engine> self, std::string project, std::string key, Want want,
                 std::shared_ptr<Fetching> fetching) -> asio::awaitable<void> {
    co_await self->download(std::move(project), std::move(key), std::move(want), std::move(fetching));
  };
  asio::co_spawn(rt_->executor(), task(shared_from_this(), std::move(project), std::move(key), std::move(want), std::move(fetching)),
                 asio::detached);
}

// Runs one download under a permit, tells the waiters, then follows up. The permit is given back
// before the follow-up work, so making sizes doesn't hold up other downloads.
asio::awaitable<void> Engine::download(std::string project, std::string key, Want want, std::shared_ptr<Fetching> fetching) {
  auto permits = download_permits_;
  co_await permits->take();
  bool ok = false;
  // An exception is turned into a plain failure here; escaping, it would skip `finish`, the
  // removal from `in_flight_` and the return of the permit, and later callers would join a
  // download that never ends.
  try {
    auto done = co_await fetch(project, want, fetching);
    if (done)
      ok = done.value();
    else
      spdlog::info("media: couldn't bring a file back: {} project={} want={}", done.error().debug(), project, debug(want));
  } catch (const std::exception& e) {
    spdlog::info("media: couldn't bring a file back: Local(\"media: {}\") project={} want={}", e.what(), project, debug(want));
  }
  // Finished before it leaves the flight list: one asking in between joins the ended download
  // and hears its outcome at once, rather than starting the same one again.
  fetching->finish(ok);
  in_flight_.locked()->erase(key);
  if (ok) {
    if (const std::string* hash = hash_of(want)) hub_.send(hub::events::MediaReady{*hash});
  }
  permits->give();
  if (ok) {
    if (const auto* o = std::get_if<Original>(&want)) co_await video_sizes(project, o->hash);
    co_return;
  }
  const auto* size = std::get_if<Size>(&want);
  if (!size) co_return;
  bool lacked = false;
  {
    // `fetch` notes a miss only when the account said it lacks the file. Offline, a refused
    // address or a full disk leave none, and then the original isn't brought in its stead.
    auto m = misses_.locked();
    lacked = m->contains(key);
  }
  if (!lacked) co_return;
  // A size the account lacks can be made here from its original.
  const Want original = Original{size->of_hash};
  // Strips and posters come from a video, pictures' sizes from a picture. For a video the original
  // is fetched only when `video_sizes` answers true; for a picture, only when it isn't here yet.
  if (size->size == "strip" || size->size == "poster") {
    if (co_await video_sizes(project, size->of_hash)) fetching_dropped(project, original);
  } else if (!here(project, original)) {
    fetching_dropped(project, original);
  }
}

// Asks for the address of one item. A status other than 200 is still an answer, with `first` null;
// only a call that failed comes back as a stop.
asio::awaitable<Stopped<std::optional<Engine::Viewed>>> Engine::view(const std::string& project,
                                                                     const boost::json::value& item,
                                                                     const sync::net::Headers& headers) {
  boost::json::object body;
  body["items"] = boost::json::array{item};
  body["project"] = project;
  auto answered = co_await call("/v1/blobs/view-urls", std::move(body), headers);
  if (!answered) co_return answered.error();
  Viewed v;
  v.status = answered.value().status;
  v.body = std::move(answered.value().body);
  if (v.status == 200) {
    const auto* o = v.body.if_object();
    const auto* items = o ? o->if_contains("items") : nullptr;
    const auto* list = items ? items->if_array() : nullptr;
    if (list && !list->empty()) v.first = (*list)[0].if_object();
    if (v.first) {
      const auto* missing = v.first->if_contains("missing");
      v.missing = missing && missing->is_bool() && missing->as_bool();
    }
  }
  co_return std::optional<Viewed>(std::move(v));
}

// Asks where the file is, downloads it in chunks into the temporary file, checks the hash, then
// places and records it. True means the file is at its place; false means it couldn't be had, and
// a stop carries a local error or says that the computer is offline.
asio::awaitable<Stopped<bool>> Engine::fetch(std::string project, Want want, std::shared_ptr<Fetching> fetching) {
  auto headers = co_await token_->headers();
  if (!headers) co_return false;
  boost::json::value asked = item(want);
  auto first = co_await view(project, asked, *headers);
  if (!first) co_return first.error();
  Viewed v = std::move(*first.value());
  if (v.status == 200 && v.missing && std::holds_alternative<File>(want)) {
    // Not known by its path: perhaps by its bytes.
    const std::string rel = std::get<File>(want).rel;
    auto look = [&](const db::Db& db) -> Result<std::optional<std::string>> {
      return db.read()->query_optional<std::string>("SELECT hash FROM media_files WHERE project_id = ?1 AND rel = ?2",
                                                    project, rel);
    };
    auto hash = co_await blocking<std::optional<std::string>>(rt_->blocking(), db_, look);
    if (!hash) co_return Stop::local(hash.error());
    if (hash.value()) {
      boost::json::object by_hash;
      by_hash["hash"] = *hash.value();
      by_hash["size"] = "o";
      // Kept in `asked`, so a fresh address needed later is asked for by the same hash and not by
      // the path that wasn't known.
      asked = std::move(by_hash);
      auto again = co_await view(project, asked, *headers);
      if (!again) co_return again.error();
      v = std::move(*again.value());
    }
  }
  if (v.status != 200 || !v.first) co_return false;
  if (v.missing) {
    missed(project, want);
    co_return false;
  }
  const auto* blob = v.first->if_contains("blob");
  const auto* bytes_v = v.first->if_contains("bytes");
  if (!blob || !blob->is_string() || !bytes_v) co_return false;
  std::uint64_t bytes = 0;
  // Boost.JSON parses a whole number that fits as signed and uses the unsigned kind only beyond
  // that, so both are read; a negative or fractional count fails the fetch.
  if (bytes_v->is_uint64())
    bytes = bytes_v->as_uint64();
  else if (bytes_v->is_int64() && bytes_v->as_int64() >= 0)
    bytes = static_cast<std::uint64_t>(bytes_v->as_int64());
  else
    co_return false;
  const std::string hash(blob->as_string());
  auto text_of = [&](const char* key) {
    const auto* t = v.first->if_contains(key);
    return t && t->is_string() ? std::string(t->as_string()) : std::string();
  };
  const std::string mime = text_of("mime");
  std::string url = text_of("url");

  // An original is named by its bytes: bytes of any other hash would be kept under its name.
  if (const auto* o = std::get_if<Original>(&want); o && hash != o->hash) {
    spdlog::warn("media: a file brought back didn't match its hash; not kept project={} want={}", project, debug(want));
    co_return false;
  }
  fs::path final_dest = fetching->dest;
  // Only the final name changes: `fetching->dest` keeps the wanted one, which is why `get` and
  // `here` look for both.
  if (const auto* s = std::get_if<Size>(&want); s && numeric(s->size) && mime == "image/png") final_dest = png_twin(final_dest);
  fetching->total.store(bytes, std::memory_order_release);

  // A kept folder is asked about first, so a refusal leaves nothing behind.
  if (auto refused = bring::keep::check(final_dest); !refused) co_return Stop::local(refused.error());

  const fs::path& tmp = fetching->tmp_path;
  std::error_code ec;
  fs::create_directories(tmp.parent_path(), ec);
  if (ec) co_return Stop::local(quorvella_base::IoError::from_errno(ec.value(), "couldn't make " + tmp.parent_path().string()).to_string());
  // Truncated on opening, so what an interrupted download left behind is dropped and writing
  // starts at byte 0, in step with the fresh hasher.
  quorvella_base::Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) co_return Stop::local(quorvella_base::IoError::from_errno(errno, "couldn't write " + tmp.string()).to_string());

  quorvella_base::Blake3 hasher;
  std::uint64_t written = 0;
  bool refused_once = false;
  // Each pass must move `written` forward or leave, except the single retry after a 403. For a
  // file of 0 bytes no request is made, and the hash of nothing has to match.
  while (written < bytes) {
    // Both ends of the range are inclusive, hence the 1 taken off.
    const store::Range range{written, std::min(bytes, written + chunk) - 1};
    auto got = co_await store_->get(url, range);
    if (!got) {
      // No answer at all halts the engine, and while it is halted `get` returns without waiting.
      set_halted(true);
      remove_quietly(tmp);
      co_return Stop::offline();
    }
    store::Got& g = got.value();
    std::string_view piece;
    if (g.status == 206) {
      piece = g.body;
    } else if (g.status == 200) {
      // A 200 means that the range was ignored and the body starts at byte 0, so what is already
      // written is skipped: with 8 MiB written, a 20 MiB body leaves a piece of 12 MiB.
      piece = g.body.size() > written ? std::string_view(g.body).substr(written) : std::string_view{};
    } else if (g.status == 403 && !refused_once) {
      // An address expires: one fresh one per chunk.
      refused_once = true;
      auto fresh = co_await view(project, asked, *headers);
      if (!fresh) {
        remove_quietly(tmp);
        co_return fresh.error();
      }
      const auto* u = fresh.value()->first ? fresh.value()->first->if_contains("url") : nullptr;
      url = u && u->is_string() ? std::string(u->as_string()) : std::string();
      continue;
    } else {
      remove_quietly(tmp);
      co_return false;
    }
    // An empty piece would leave `written` where it was and ask for the same range for ever.
    if (piece.empty()) {
      remove_quietly(tmp);
      co_return false;
    }
    // The chunk is hashed on the blocking pool while it is written here, so neither waits for the
    // other; the chunk is still the only one in memory.
    auto hash_job = [&hasher, piece] { hasher.update(piece); };
    auto hashing = runtime::spawn_blocking(rt_->blocking(), hash_job);
    auto writing = write_all(write_, file.get(), piece);
    using namespace boost::asio::experimental::awaitable_operators;
    // Both are waited for before the next pass: `piece` looks into this pass's body, and the
    // hasher must take the chunks in file order.
    const int err = co_await (std::move(hashing) && std::move(writing));
    if (err != 0) {
      remove_quietly(tmp);
      // A full disk also calls `evict_urgently_`, where one is set, but this fetch still ends; a
      // later one has to start over.
      if (err == ENOSPC) {
        if (evict_urgently_) evict_urgently_();
        co_return Stop::local(std::string(out_of_space));
      }
      co_return Stop::local(quorvella_base::IoError::from_errno(err, "couldn't write " + tmp.string()).to_string());
    }
    written += piece.size();
    refused_once = false;
    fetching->wrote(written);
  }
  (void)common::sync(file.get());
  file = quorvella_base::Fd();
  // The hash covers every byte written, so a cut, mixed or wrong body is found here, before
  // anything appears under the final name.
  if (hasher.hex() != hash) {
    spdlog::warn("media: a file brought back didn't match its hash; not kept project={} want={}", project, debug(want));
    remove_quietly(tmp);
    co_return false;
  }
  if (auto refused = bring::keep::check(tmp); !refused) co_return Stop::local(refused.error());
  auto placed = place_new(tmp, final_dest);
  remove_quietly(tmp);
  if (!placed) co_return Stop::local(placed.error());
  // False from `place_new` still counts as success, but no row is written and no shown time is
  // noted.
  if (!placed.value()) co_return true;
  auto record = [&](const db::Db& db) -> Result<void> { return fetched(db, project, want, final_dest, hash, bytes, mime); };
  auto recorded = co_await blocking<void>(rt_->blocking(), db_, record);
  if (!recorded) co_return Stop::local(recorded.error());
  shown(final_dest);
  co_return true;
}

// The download is started or joined before `wait` is looked at, so a wait of 0 merely sets it
// going. When the time runs out the answer is none while the download carries on, and a later call
// can find the file.
std::optional<fs::path> Engine::get(std::string_view project, const Want& want, std::chrono::milliseconds wait) {
  auto f = fetching(project, want);
  if (!f || wait.count() <= 0 || halted()) return std::nullopt;
  auto outcome = f->wait_until(wait);
  if (!outcome || !*outcome) return std::nullopt;
  if (is_file(f->dest)) return f->dest;
  if (auto twin = png_twin(f->dest); is_file(twin)) return twin;
  return std::nullopt;
}

bool Engine::here(std::string_view project, const Want& want) {
  auto dest = dest_of(db_, project, want);
  // A want with no place counts as here, so that `download` and `recheck` don't go on asking for
  // something that couldn't be stored.
  if (!dest || !dest.value()) return true;
  const fs::path& to = dest.value()->first;
  return is_file(to) || is_file(png_twin(to));
}

void Engine::fetching_dropped(std::string_view project, const Want& want) { (void)fetching(project, want); }

}  // namespace quorvella_core::blobs
