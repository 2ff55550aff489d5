/*
 * Turns one media request into one finished response, its body held whole in memory, on whichever
 * thread calls `run`. `answer` tries the path as a photo, then as a picture size, then as a film
 * file, and the helper for that kind reads the bytes and sets status, type and caching. Content
 * that can't be found or read becomes an empty answer with a status, while an exception passes
 * through `run` to the caller. Apart from the account's photo, every route uses the job's core, so
 * it must be set.
 */
#include "app/startup/media_job.hpp"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/bytes.hpp"
#include "base/unicode.hpp"
#include "core/sharing/photos.hpp"
#include "core/store/files.hpp"
#include "core/store/resolve.hpp"
#include "core/variants/answers.hpp"

namespace quorvella_app {

namespace fs = std::filesystem;
namespace variants = quorvella_core::variants;
using platform::SchemeResponse;
using quorvella_core::Error;

namespace {

constexpr std::string_view account_photo = "/account/photo";
constexpr std::string_view people = "/people/";
constexpr std::string_view photo_end = "/photo";

std::string body_text(std::span<const std::byte> bytes) { return std::string(quorvella_base::text_of(bytes)); }

// -1 marks a character that isn't a hex digit; 0 can't, since it is the value of the digit "0".
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass: what a "%" and two hex digits make is never read again, so "%252e" stays "%2e". A
// "%" without two hex digits is kept as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%" in one of the last two places is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/". The two skipped here and the loop's own step pass
        // the whole escape.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    // Compared unsigned: where char is signed, the bytes of a non-ASCII UTF-8 letter would be
    // negative and count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The type comes from the leading bytes, and whatever matches neither signature is called JPEG.
// The size checks come first because `substr` throws when it starts past the end. The answer views
// a literal, so it doesn't depend on `bytes` staying alive.
std::string_view sniffed(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG") return "image/png";
  if (bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "image/jpeg";
}

SchemeResponse photo_answer(const std::optional<fs::path>& file, const std::string& origin) {
  if (!file) return empty_answer(404, origin);
  auto bytes = quorvella_core::store::read_file(*file);
  if (!bytes) return empty_answer(404, origin);
  SchemeResponse r;
  r.body = body_text(std::move(bytes).value());
  r.content_type = sniffed(r.body);
  // A photo can change while its address stays the same, so a cached copy must be checked again
  // before each use.
  r.headers = {{"Cache-Control", "no-cache"}, {"Access-Control-Allow-Origin", origin}};
  return r;
}

SchemeResponse photo(const MediaJob& job) {
  if (job.path == account_photo) return photo_answer(job.account ? job.account->photo() : std::nullopt, job.origin);
  // The id is what stands between the two fixed parts: "/people/u1/photo" has 16 characters, so 16
  // - 8 - 6 = 2 are taken from index 8. `is_photo` has already checked the length, which keeps the
  // subtraction from wrapping.
  const std::string_view id =
      std::string_view(job.path).substr(people.size(), job.path.size() - people.size() - photo_end.size());
  return photo_answer(quorvella_core::sharing::photo_file(job.core->db, id), job.origin);
}

SchemeResponse picture_size(const MediaJob& job, std::string_view hash, std::string_view size) {
  variants::MediaResponse reply = variants::serve(job.core->pool, hash, size);
  SchemeResponse r;
  r.status = reply.status;
  r.content_type = reply.content_type;
  r.body = body_text(std::move(reply.body));
  r.headers = {{"Content-Length", std::to_string(r.body.size())},
               {"Cache-Control", reply.cacheable ? "public, max-age=31536000, immutable" : "no-store"},
               {"Access-Control-Allow-Origin", job.origin}};
  return r;
}

SchemeResponse video(const MediaJob& job, const fs::path& file) {
  auto ranged = variants::read_range(file, job.range);
  // The local file comes first; only when it can't be read, and cloud media exists, is the film's
  // media asked. This call can hold the thread for a download.
  if (!ranged && job.core->media) ranged = job.core->media->serve_missing(file, job.range);
  if (!ranged) {
    spdlog::debug("media: no video at {}: {}", file.string(), ranged.error());
    return empty_answer(404, job.origin);
  }
  variants::Ranged& got = ranged.value();
  SchemeResponse r;
  r.status = got.status;
  r.content_type = variants::content_type(file);
  r.body = body_text(std::move(got.body));
  // The body's length: a range answer is a part of the file, or nothing at all (416).
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Content-Length", std::to_string(r.body.size())},
               // Bytes of a download still arriving aren't checked against their hash yet.
               {"Cache-Control", got.unverified ? "no-store" : "private, max-age=31536000, immutable"},
               {"Access-Control-Allow-Origin", job.origin}};
  if (got.content_range) r.headers.emplace_back("Content-Range", std::move(*got.content_range));
  return r;
}

SchemeResponse film_answer(const MediaJob& job, const fs::path& file) {
  variants::MediaResponse reply = variants::serve_path(job.core->pool, file);
  SchemeResponse r;
  r.status = reply.status;
  r.content_type = reply.content_type;
  r.body = body_text(std::move(reply.body));
  r.headers = {{"Cache-Control", reply.cacheable ? "private, max-age=31536000, immutable" : "no-store"},
               {"Access-Control-Allow-Origin", job.origin}};
  return r;
}

// The order matters: photo and picture addresses are recognised by their form, and whatever is
// left is taken as a path under the films folder.
SchemeResponse answer(const MediaJob& job) {
  if (is_photo(job.path)) return photo(job);
  if (auto route = variants::parse_route(job.path)) return picture_size(job, route->first, route->second);
  auto file = film_file(job.core->films, job.path);
  if (!file) {
    // A refused path and a missing one are ordinary answers to the page; other errors are logged
    // and become 500.
    if (file.error().is(Error::Kind::Rejected)) return empty_answer(403, job.origin);
    if (file.error().is(Error::Kind::NotFound)) return empty_answer(404, job.origin);
    spdlog::warn("media: couldn't resolve {}: {}", job.path, file.error());
    return empty_answer(500, job.origin);
  }
  // Only the canonical path the store answered is opened from here on.
  if (variants::is_video(file.value())) return video(job, file.value());
  return film_answer(job, file.value());
}

}  // namespace

SchemeResponse empty_answer(int status, std::string origin) {
  return SchemeResponse{.status = status,
                        .content_type = {},
                        .headers = {{"Access-Control-Allow-Origin", std::move(origin)}},
                        .body = {}};
}

// The answer is complete before the responder is used, so if building it throws, the responder is
// still unanswered when the caller catches.
void run(MediaJob& job) { job.responder.respond(answer(job)); }

quorvella_core::Result<fs::path> film_file(const fs::path& films, std::string_view path) {
  const std::string decoded = quorvella_base::unicode::lossy(percent_decoded(path));
  // Checked after decoding, so an escaped control character such as "%00" is caught too.
  if (has_control(decoded)) return Error::rejected("a media address can't hold control characters");
  std::string_view rest = decoded;
  // The core's records give the page absolute paths ("/" and the path, its slashes encoded):
  // one inside the films folder is read where it is.
  if (rest.starts_with("//")) {
    // "/%2Fhome%2Fa.mp4" decodes to "//home/a.mp4", and dropping one slash leaves the absolute
    // "/home/a.mp4". If that doesn't resolve inside the folder, the path goes on to be read as a
    // relative one.
    auto inside = quorvella_core::store::resolve_under(films, fs::path(rest.substr(1)));
    if (inside) return inside;
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // With no leading slash left the path is relative; an absolute one would replace the folder when
  // joined to it.
  return quorvella_core::store::resolve_under(films, fs::path(rest));
}

bool is_photo(std::string_view path) {
  if (path == account_photo) return true;
  // The length check rejects "/people/photo", where both parts match by sharing one slash: it has
  // 13 characters and the two parts need 14. At exactly 14 the user id is empty.
  return path.size() >= people.size() + photo_end.size() && path.starts_with(people) && path.ends_with(photo_end);
}

}  // namespace quorvella_app
