// Answering the window for a film file that is not here: the file once it came, part of a video
// while it comes, or a placeholder.
#include <algorithm>
#include <charconv>

#include "base/files.hpp"

#include "core/blobs/engine/engine.hpp"
#include "core/blobs/serving.hpp"
#include "core/blobs/thumbhash.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/window.hpp"
#include "core/db/sqlite.hpp"
#include "core/variants/answers.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// A picture request gives up after this wait and is answered as not found. A video gets longer, as
// it can be answered as soon as the byte asked for has been written.
constexpr auto picture_wait = std::chrono::milliseconds(2500);
constexpr auto video_wait = std::chrono::seconds(20);

// The hash to look picture data up by: an original's own, or that of the original a size was made
// from. Null for any other want. The pointer leads into `want`, which must outlive it.
const std::string* hash_in(const Want& want) {
  if (const auto* o = std::get_if<Original>(&want)) return &o->hash;
  if (const auto* s = std::get_if<Size>(&want)) return &s->of_hash;
  return nullptr;
}

// The first byte a Range asks for; 0 for anything out of shape.
std::uint64_t first_byte(std::optional<std::string_view> range) {
  if (!range) return 0;
  std::string_view t = *range;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.size() < 6 || !t.starts_with("bytes=")) return 0;
  // "bytes=500-999" leaves "500". Without a dash, find gives npos and the rest of the text is
  // taken. "bytes=-500" leaves nothing, so it counts as 0.
  std::string_view s = t.substr(6, t.substr(6).find('-'));
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits fails in from_chars and counts as 0 too.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

// Blocks the caller until the fetch of the file has gone far enough to answer. Every failure comes
// out as the same not-found error, whether the path is no known want, the engine is halted or the
// wait ran out.
Result<Ranged> Engine::serve_missing(const fs::path& path, std::optional<std::string_view> range) {
  auto none = [&] { return Error::not_found("media " + path.filename().string()); };
  auto want = want_of(path);
  if (!want) return none();
  auto f = fetching(want->first, want->second);
  if (!f || halted()) return none();
  const bool video = variants::content_type(path).starts_with("video/");
  if (!video) {
    auto outcome = f->wait_until(picture_wait);
    // No outcome means the wait ran out, a false one that the fetch failed. A picture is never
    // answered in part.
    if (!outcome || !*outcome) return none();
    auto whole = variants::read_range(f->dest, std::nullopt);
    if (!whole) return none();
    return std::move(whole).value();
  }
  const std::uint64_t s = first_byte(range);
  const auto deadline = steady_clock::now() + video_wait;
  for (;;) {
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    // Offsets count from 0, so byte 1000 is there only once 1001 bytes are written; hence > and
    // not >=.
    if (f->outcome() || f->written.load(std::memory_order_acquire) > s) break;
    // Wakes after every chunk written, and when the outcome is set.
    if (f->wait_until(std::min<steady_clock::duration>(left, std::chrono::milliseconds(250)))) break;
  }
  // Looks for the file itself as well, so one already in place is served whatever the outcome
  // says.
  if (f->outcome().value_or(false) || quorvella_base::is_file(f->dest)) {
    auto placed = variants::read_range(f->dest, range);
    if (!placed) return none();
    return std::move(placed).value();
  }
  auto part = partial_range(*f, range ? range : std::optional<std::string_view>("bytes=0-"));
  if (!part) return none();
  return std::move(*part);
}

// Prefers a small picture made from the stored thumbhash, which needs no wait for the fetch. The
// flag in Served is false for that one and true for bytes of the file itself.
std::optional<Served> Engine::serve_picture(const fs::path& path) {
  if (auto want = want_of(path)) {
    if (const std::string* hash = hash_in(want->second)) {
      if (auto th = stored_thumbhash(db_, *hash)) {
        if (auto png = thumbhash_png(*th)) {
          fetching_dropped(want->first, want->second);
          return Served{std::move(*png), false};
        }
      }
    }
  }
  auto whole = serve_missing(path, std::nullopt);
  if (!whole) return std::nullopt;
  auto& body = whole.value().body;
  return Served{std::vector<std::byte>(body.begin(), body.end()), true};
}

std::optional<std::vector<std::byte>> Engine::stand_in(const fs::path& path) {
  auto want = want_of(path);
  if (!want) return std::nullopt;
  const std::string* hash = hash_in(want->second);
  if (!hash) return std::nullopt;
  auto [w, h] = picture_dims(db_, *hash);
  return placeholder_png(w, h);
}

// Answers only for a project tied to an account. A failed query counts as no, like a picture that
// came_without reports.
std::optional<std::vector<std::byte>> Engine::stand_in_of(std::string_view project, std::string_view hash) {
  auto r = db_.read();
  auto account = r->query_value<bool>("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1 AND account_id IS NOT NULL)", project);
  if (!account || !account.value() || bring::came_without(*r, project, hash)) return std::nullopt;
  auto [w, h] = picture_dims(db_, hash);
  return placeholder_png(w, h);
}

}  // namespace quorvella_core::blobs
