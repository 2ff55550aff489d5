#include "core/variants/answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "core/blobs/thumbhash.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "core/variants/reading.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::variants {

namespace fs = std::filesystem;

namespace {

using detail::unsigned_decimal;

constexpr std::string_view png_type = "image/png";

using quorvella_base::is_file;

bool is_rung(std::uint32_t n) { return n == 128 || n == 256 || n == 512 || n == 1024 || n == 2048; }

// Used for PNGs held in memory rather than read from the picture's file, hence not cacheable.
MediaResponse picture(std::vector<std::byte> png) { return MediaResponse{std::move(png), png_type, 200, false}; }

void shown(blobs::Media* engine, const MediaResponse& reply, const fs::path& path) {
  if (engine != nullptr && reply.status == 200) engine->shown(path);
}

// Rungs are powers of two from 128 = 2^7, so 128 gives slot 0 and 2048 = 2^11 gives slot 4. Other
// numbers give a wrong slot or one out of range, so is_rung must have passed.
std::size_t slot_of(std::uint32_t rung) { return static_cast<std::size_t>(std::countr_zero(rung) - 7); }

bool same_place(const Place& a, const Place& b) { return a.longest == b.longest && a.path == b.path && a.dir == b.dir; }

void remember(Inner& inner, std::string_view hash, std::uint32_t asked, const Place& where, const fs::path& file,
              std::string_view type) {
  // Built before the lock is taken, which keeps the copying of paths out of it. The entry is const
  // and shared, so a reader can go on using it after the slot is replaced.
  auto served = std::make_shared<const Served>(Served{where, file, type});
  std::lock_guard lock(inner.cache_mutex);
  auto it = inner.served.find(hash);
  if (it == inner.served.end()) it = inner.served.emplace(std::string(hash), decltype(it->second){}).first;
  it->second[slot_of(asked)] = std::move(served);
}

// Clears the slot only if it still holds the answer the caller found stale; another thread may
// have stored a newer one since the lock was released.
void forget(Inner& inner, std::string_view hash, std::uint32_t asked, const std::shared_ptr<const Served>& seen) {
  std::lock_guard lock(inner.cache_mutex);
  auto it = inner.served.find(hash);
  if (it != inner.served.end() && it->second[slot_of(asked)] == seen) it->second[slot_of(asked)].reset();
}

// A size answered before, asked again: the same answer as the long way (`place`, the ladder,
// `find`) while the place cache gives the same place and both files are still there, without the
// database or the path building. None sends the caller the long way.
std::optional<MediaResponse> served_again(Inner& inner, std::string_view hash, std::uint32_t asked) {
  std::shared_ptr<const Served> seen;
  {
    std::lock_guard lock(inner.cache_mutex);
    auto it = inner.served.find(hash);
    if (it == inner.served.end() || !it->second[slot_of(asked)]) return std::nullopt;
    // Only the pointer is taken under the lock. The disk is read after its release, so a slow read
    // doesn't hold up other requests.
    seen = it->second[slot_of(asked)];
    auto at = inner.cache.find(hash);
    if (at == inner.cache.end() || !same_place(at->second, seen->place)) {
      it->second[slot_of(asked)].reset();
      return std::nullopt;
    }
  }
  // `place` keeps its entry only while the picture's own file is there; `find` takes a JPEG first.
  const bool changed = !is_file(seen->place.path) ||
                     (seen->file.extension() == ".png" && is_file(fs::path(seen->file).replace_extension(".jpg")));
  auto bytes = changed ? std::nullopt : std::optional(store::read_file(seen->file));
  // The outer optional is empty when something changed, the inner result when the read failed.
  // Either way the slot is cleared and the long way decides.
  if (!bytes || !*bytes) {
    forget(inner, hash, asked, seen);
    return std::nullopt;
  }
  MediaResponse reply{std::move(*bytes).value(), seen->content_type, 200, true};
  shown(inner.media(), reply, seen->file);
  return reply;
}

}  // namespace

MediaResponse MediaResponse::file(const fs::path& path, bool cacheable) {
  auto bytes = store::read_file(path);
  if (!bytes) return error(404);
  return MediaResponse{std::move(bytes).value(), variants::content_type(path), 200, cacheable};
}

// Takes exactly one slash after the prefix and checks neither part: "/img/abc/" gives "abc" and an
// empty size, which serve has to judge.
std::optional<std::pair<std::string, std::string>> parse_route(std::string_view path) {
  constexpr std::string_view prefix = "/img/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view size = path.substr(slash + 1);
  if (size.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(path.substr(0, slash)), std::string(size)};
}

MediaResponse serve(const Pool& pool, std::string_view hash, std::string_view size) {
  if (!store::is_hash(hash)) return MediaResponse::error(404);
  if (size.empty()) return MediaResponse::error(400);
  std::optional<std::uint32_t> asked_size;
  if (size != "o") {
    // Has to come before served_again and remember, whose slots exist for rungs only.
    asked_size = unsigned_decimal<std::uint32_t>(size);
    if (!asked_size || !is_rung(*asked_size)) return MediaResponse::error(400);
  }
  Inner& inner = pool.inner();
  if (asked_size) {
    if (auto again = served_again(inner, hash, *asked_size)) return std::move(*again);
  }
  auto where = place(pool, hash);
  if (!where) return MediaResponse::error(404);
  blobs::Media* engine = inner.media();
  const fs::path& dir = where->dir;

  if (asked_size) {
    // A picture has no size above its own largest rung: asking for more gives that one.
    const std::uint32_t w = std::min(quorvella_gen::pictures::ladder(where->longest).back(), *asked_size);
    if (auto file = find(dir, hash, w)) {
      MediaResponse reply = MediaResponse::file(*file, true);
      // Stored under the size asked for, not w, since served_again looks there: a 2048 request
      // answered by a 1024 file is found again under 2048.
      if (reply.status == 200) remember(inner, hash, *asked_size, *where, *file, reply.content_type);
      shown(engine, reply, *file);
      return reply;
    }
    std::optional<fs::path> fallback;
    // Starts one rung down: for w = 1024 it tries 512, 256 and 128. At w = 128 the loop doesn't
    // run and only the thumbnail is left to try.
    for (std::uint32_t rung = w / 2; rung >= 128 && !fallback; rung /= 2) fallback = find(dir, hash, rung);
    if (!fallback) {
      fs::path thumb = dir / "thumbs" / (std::string(hash) + ".webp");
      if (is_file(thumb)) fallback = std::move(thumb);
    }
    // With the original on disk the size is queued instead, and the reply meanwhile is the smaller
    // file or, with none, the original itself.
    if (engine != nullptr && !is_file(where->path))
      return bring_back(inner, engine, where->project_id, hash, blobs::Size{std::string(hash), std::to_string(w)},
                        fallback);
    enqueue(pool, hash, variants::asked);
    return MediaResponse::file(fallback ? *fallback : where->path, false);
  }

  // Without an engine nothing can be fetched, so a missing original ends as the 404 from
  // MediaResponse::file.
  if (engine == nullptr || is_file(where->path)) {
    MediaResponse reply = MediaResponse::file(where->path, true);
    shown(engine, reply, where->path);
    return reply;
  }
  std::optional<fs::path> fallback;
  for (std::uint32_t rung = 2048; rung >= 128 && !fallback; rung /= 2) fallback = find(dir, hash, rung);
  return bring_back(inner, engine, where->project_id, hash, blobs::Original{std::string(hash)}, fallback);
}

// Answers that need no waiting come first: a smaller file, then a PNG from the stored thumbhash,
// each with a fetch started behind it. Only with neither does the request itself wait, for up to
// 2.5 seconds.
MediaResponse bring_back(const Inner& inner, blobs::Media* engine, std::string_view project, std::string_view hash,
                         const blobs::Want& want, const std::optional<fs::path>& fallback) {
  if (engine == nullptr) return MediaResponse::error(404);
  if (fallback) {
    engine->fetching(project, want);
    return MediaResponse::file(*fallback, false);
  }
  auto placeholder = [&]() -> std::optional<std::vector<std::byte>> {
    auto stored = blobs::stored_thumbhash(inner.db, hash);
    if (!stored) return std::nullopt;
    return blobs::thumbhash_png(*stored);
  };
  if (auto png = placeholder()) {
    engine->fetching(project, want);
    return picture(std::move(*png));
  }
  using namespace std::chrono_literals;
  if (auto brought = engine->get(project, want, std::chrono::duration_cast<std::chrono::milliseconds>(2s + 500ms))) {
    auto bytes = store::read_file(*brought);
    if (!bytes) return MediaResponse::error(404);
    engine->shown(*brought);
    return MediaResponse{std::move(bytes).value(), content_type(*brought), 200, true};
  }
  // When a size couldn't be had, the original is requested for later, unless the engine has
  // halted.
  if (std::holds_alternative<blobs::Size>(want) && !engine->halted())
    engine->fetching(project, blobs::Original{std::string(hash)});
  // Looked up a second time, as a thumbhash may have been stored during the wait.
  if (auto png = placeholder()) return picture(std::move(*png));
  if (auto solid = engine->stand_in_of(project, hash)) return picture(std::move(*solid));
  return MediaResponse::error(404);
}

MediaResponse serve_path(const Pool& pool, const fs::path& path) {
  if (auto bytes = store::read_file(path))
    return MediaResponse{std::move(bytes).value(), content_type(path), 200, true};
  const std::string name = path.filename().string();
  // A hash of 64 characters and the 5 of ".webp" make 69, so the first 64 are the hash.
  if (path.parent_path().filename() == "thumbs" && name.size() == 69 && name.ends_with(".webp")) {
    const std::string_view hash = std::string_view(name).substr(0, 64);
    // A missing thumbnail is answered by the best size up to 512.
    if (store::is_hash(hash) && place(pool, hash)) return serve(pool, hash, "512");
  }
  blobs::Media* engine = pool.inner().media();
  if (engine == nullptr) return MediaResponse::error(404);
  if (auto served = engine->serve_picture(path)) {
    if (served->file) return MediaResponse{std::move(served->bytes), content_type(path), 200, true};
    return picture(std::move(served->bytes));
  }
  if (auto solid = engine->stand_in(path)) return picture(std::move(*solid));
  return MediaResponse::error(404);
}

// Goes by the extension alone, whatever its case, and doesn't open the file. The views returned
// are of string literals, so they stay valid after the path is gone.
std::string_view content_type(const fs::path& path) {
  const std::string ext = path.extension().string();
  const std::string lower = quorvella_base::ascii::lower(ext);
  if (lower == ".png") return "image/png";
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".webp") return "image/webp";
  if (lower == ".mp4" || lower == ".m4v") return "video/mp4";
  if (lower == ".mov") return "video/quicktime";
  return "application/octet-stream";
}

bool is_video(const fs::path& path) { return content_type(path).starts_with("video/"); }

}  // namespace quorvella_core::variants
