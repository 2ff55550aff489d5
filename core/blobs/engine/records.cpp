/*
 * Walks the account films' folders and records each file found in `media_files`, so later steps
 * work from rows rather than from the disk. `scan` reads a film's pictures, videos and project
 * files that `media_scanned` doesn't mark as done, brings originals to their place by hash, and
 * passes every file found to `register_file`, which hashes it, works out its type and inserts the
 * row. A mark is written only after the files of its entry were gone through, so a scan that stops
 * on an error takes the unmarked ones up again next time. `sent_all` stands apart from the scan
 * and only reads the record of an upload's parts.
 */
#include "core/blobs/engine/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.hpp"
#include "base/blake3.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/variants/pool.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;
using quorvella_base::is_file;

namespace {

// Changes the bytes A to Z alone, whatever the locale; other bytes, such as those of UTF-8
// letters, pass unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Checked before a hash is made part of a file name: 64 hexadecimal digits can hold no slash or
// dot, so the name can't lead out of its folder.
bool hex64_any(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return s < 0 ? 0 : s;
}

// One picture, upload or video from the scan's query. `letter` is "i", "u" or "v", and `n` depends
// on it: the longer side in pixels for "i" and "u" (0 when unknown), the playable flag for "v".
struct MediaRow {
  std::string letter, hash, path;
  std::int64_t n = 0;
};

// A project file with its own path and those of its text and thumbnail, leaving out the empty
// ones.
struct FileRow {
  std::string id;
  std::vector<std::string> paths;
};

// Puts an original kept elsewhere (or under another name) at its place by hash; the source is
// never changed. None when it can't be placed.
std::optional<std::string> place_original(const fs::path& dir, const MediaRow& row) {
  const std::string ext = lower_ascii(fs::path(row.path).extension().string());
  // No extension, or a lone dot, gives no name to place the original under.
  if (ext.size() < 2) return std::nullopt;
  const std::string folder = row.letter == "i" ? "images" : row.letter == "u" ? "uploads" : "videos";
  // For example, an upload kept at "/home/x/Cat.PNG" goes to "uploads/<hash>.png".
  std::string rel = folder + "/" + row.hash + ext;
  const fs::path dest = dir / rel;
  if (!bring::keep::check(dest)) return std::nullopt;
  // A file already there is taken without reading it; `register_file` compares its bytes with its
  // name later.
  if (is_file(dest)) return rel;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::nullopt;
  // A hard link takes no second copy's space but works only within one file system. When it fails
  // the file is copied under a temporary name and then renamed, so a half-written copy doesn't
  // stand under the final name.
  fs::create_hard_link(row.path, dest, ec);
  if (!ec) return rel;
  fs::path copy = dest;
  copy += ".tmp-";
  fs::copy_file(row.path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(copy, dest, ec);
  if (ec) {
    fs::remove(copy, ec);
    return std::nullopt;
  }
  return rel;
}

}  // namespace

// Reads to the end once, gathering hash, size and head together. An empty file is no error: it
// gives 0 bytes, an empty head and the hash of nothing.
Result<Hashed> hash_file(const fs::path& path) {
  quorvella_base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return quorvella_base::IoError::from_errno(errno, "couldn't open " + path.string());
  quorvella_base::Blake3 hasher;
  Hashed out;
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return quorvella_base::IoError::from_errno(errno, "couldn't read " + path.string());
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    hasher.update(piece);
    // A read may return less than asked, so the head is filled across reads: 10 bytes from the
    // first leave room for 22 from the second.
    if (out.head.size() < 32) out.head += piece.substr(0, 32 - out.head.size());
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.hash = hasher.hex();
  return out;
}

std::string mime_of(std::string_view name, std::string_view head) {
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : lower_ascii(name.substr(dot + 1));
  // False when the head is too short to hold the bytes looked for, so a cut-off file falls through
  // to the general type.
  auto at = [&](std::size_t offset, std::string_view magic) { return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic; };
  if ((ext == "jpg" || ext == "jpeg") && at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (ext == "png" && at(0, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (ext == "webp" && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // MP4 and QuickTime files begin with a 4-byte box length, so the box's name is looked for at
  // offset 4.
  if ((ext == "mp4" || ext == "m4v") && at(4, "ftyp")) return "video/mp4";
  if (ext == "mov" && (at(4, "ftyp") || at(4, "moov") || at(4, "wide") || at(4, "mdat"))) return "video/quicktime";
  if (ext == "pdf" && at(0, "%PDF-")) return "application/pdf";
  // Plain text has no leading signature, so here the extension alone decides. Elsewhere both must
  // agree: JPEG bytes named "a.png" end up as "application/octet-stream".
  if (ext == "txt" || ext == "md") return "text/plain";
  return "application/octet-stream";
}

Result<bool> register_file(const db::Connection& c, std::string_view project_id, const fs::path& dir, const Found& found) {
  // Asked before hashing, so a scan that meets a registered file again doesn't read all of it.
  BOOST_OUTCOME_TRY(bool known, c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM media_files WHERE project_id = ?1 AND rel = ?2)",
                                                   project_id, found.rel));
  if (known) return false;
  auto hashed = hash_file(dir / found.rel);
  // An unreadable file answers false, not an error, since an error would end the whole scan;
  // database errors do pass through.
  if (!hashed) return false;
  // The computed hash is in lower case and the comparison is exact, so an original named in
  // upper-case digits is refused as well.
  if (found.kind == "original" && fs::path(found.rel).stem().string() != hashed.value().hash) {
    spdlog::warn("media: an original's bytes don't match its name; not saved project={} rel={}", project_id, found.rel);
    return false;
  }
  // `last_access` starts at the present time, so a newly registered file ranks as just shown when
  // files are ordered for eviction.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO media_files (project_id, rel, hash, kind, of_hash, of_size, bytes, mime, here, "
                              "last_access) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)",
                              project_id, found.rel, hashed.value().hash, found.kind, found.of_hash, found.of_size,
                              static_cast<std::int64_t>(hashed.value().bytes), mime_of(found.rel, hashed.value().head),
                              unix_now()));
  return true;
}

Result<std::size_t> scan(const db::Conn& db) {
  // The films are gathered first and the read handle is let go at the block's end, before the loop
  // takes handles of its own; each film's rows are handled in the same way.
  std::vector<std::pair<std::string, std::string>> films;
  {
    auto r = db.read();
    BOOST_OUTCOME_TRY(r->for_each("SELECT id, dir FROM projects WHERE account_id IS NOT NULL AND dir IS NOT NULL AND dir <> ''",
                                  [&](const db::Row& row) -> Result<void> {
                                    BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
                                    BOOST_OUTCOME_TRY(auto dir, row.get<std::string>(1));
                                    films.emplace_back(std::move(id), std::move(dir));
                                    return success();
                                  }));
  }
  std::size_t total = 0;
  for (const auto& [project, dir_text] : films) {
    const fs::path dir(dir_text);
    std::vector<MediaRow> media;
    std::vector<FileRow> files;
    {
      auto r = db.read();
      // One query for the three kinds, each leaving out hashes already marked for this film. The
      // fourth column becomes `n`.
      BOOST_OUTCOME_TRY(r->for_each(
          "SELECT 'i', i.hash, i.path, MAX(i.w, i.h) FROM images_here i WHERE i.project_id = ?1 AND i.hash <> '' AND NOT "
          "EXISTS (SELECT 1 FROM media_scanned s WHERE s.project_id = ?1 AND s.hash = i.hash)\n"
          "             UNION ALL SELECT 'u', u.sha256, u.path, MAX(COALESCE(u.w, 0), COALESCE(u.h, 0)) FROM uploads_here u "
          "WHERE u.project_id = ?1 AND u.sha256 <> '' AND NOT EXISTS (SELECT 1 FROM media_scanned s WHERE s.project_id = "
          "?1 AND s.hash = u.sha256)\n"
          "             UNION ALL SELECT 'v', v.hash, v.path, v.playable FROM videos_here v WHERE v.project_id = ?1 AND "
          "v.hash <> '' AND NOT EXISTS (SELECT 1 FROM media_scanned s WHERE s.project_id = ?1 AND s.hash = v.hash)",
          [&](const db::Row& row) -> Result<void> {
            MediaRow m;
            BOOST_OUTCOME_TRY(m.letter, row.get<std::string>(0));
            BOOST_OUTCOME_TRY(m.hash, row.get<std::string>(1));
            BOOST_OUTCOME_TRY(auto path, row.get<std::optional<std::string>>(2));
            BOOST_OUTCOME_TRY(auto n, row.get<std::optional<std::int64_t>>(3));
            m.path = path.value_or("");
            m.n = n.value_or(0);
            media.push_back(std::move(m));
            return success();
          },
          project));
      // The mark of a project file is its id after "file:", so it can't be mistaken for a hash in
      // the same table.
      BOOST_OUTCOME_TRY(r->for_each(
          "SELECT f.id, f.rel_path, f.rel_text_path, f.rel_thumb_path FROM live_project_files f\n"
          "             WHERE f.project_id = ?1 AND NOT EXISTS (SELECT 1 FROM media_scanned s WHERE s.project_id = ?1 AND "
          "s.hash = 'file:' || f.id)",
          [&](const db::Row& row) -> Result<void> {
            FileRow f;
            BOOST_OUTCOME_TRY(f.id, row.get<std::string>(0));
            for (int i = 1; i <= 3; ++i) {
              BOOST_OUTCOME_TRY(auto p, row.get<std::optional<std::string>>(i));
              if (p && !p->empty()) f.paths.push_back(std::move(*p));
            }
            files.push_back(std::move(f));
            return success();
          },
          project));
    }
    for (const MediaRow& m : media) {
      if (!hex64_any(m.hash)) continue;
      const bool present = !m.path.empty() && is_file(m.path);
      const auto inside = rel_in(dir_text, m.path);
      std::optional<std::string> original;
      // Sorts out four cases: in the film's folder under its hash, used as it is; recorded in the
      // folder but gone, only its sizes are looked for; present elsewhere or under another name,
      // placed by hash; outside and gone, skipped. The last case, and a failed placing, leave no
      // mark, so the next scan tries again.
      if (inside && present && fs::path(*inside).stem().string() == m.hash) {
        original = inside;
      } else if (inside && !present) {
        // Not here: its sizes may be.
      } else if (present) {
        original = place_original(dir, m);
        if (!original) continue;
      } else {
        continue;
      }
      std::vector<Found> found;
      if (original) found.push_back(Found{*original, std::nullopt, std::nullopt, "original"});
      // Adds a size only when its file exists, since sizes may still be in the making.
      auto size = [&](std::string rel, std::string of_size) {
        if (is_file(dir / rel)) found.push_back(Found{std::move(rel), m.hash, std::move(of_size), "size"});
      };
      if (m.letter == "v") {
        size("posters/" + m.hash + ".webp", "poster");
        size("strips/" + m.hash + ".webp", "strip");
      } else {
        size("thumbs/" + m.hash + ".webp", "thumb");
        for (std::uint32_t px : {128u, 256u, 512u, 1024u, 2048u}) {
          auto made = variants::find(dir, m.hash, px);
          if (!made) continue;
          if (auto rel = rel_in(dir_text, made->string())) found.push_back(Found{*rel, m.hash, std::to_string(px), "size"});
        }
      }
      // Whether later scans may pass this hash by. Without an original there is nothing to wait
      // for. A playable video needs all three of original, poster and strip: with the strip
      // missing `found` holds 2, so it stays unmarked and a later scan picks the strip up. A
      // picture needs known dimensions and none of its sizes missing.
      bool finished = false;
      if (!original)
        finished = true;
      else if (m.letter == "v")
        finished = m.n == 0 || found.size() == 3;
      else
        finished = m.n >= 1 && variants::missing(dir, m.hash, static_cast<std::uint32_t>(m.n)).empty();
      auto w = db.conn();
      for (const Found& f : found) {
        BOOST_OUTCOME_TRY(bool added, register_file(*w, project, dir, f));
        if (added) ++total;
      }
      if (finished) {
        BOOST_OUTCOME_TRY(w->execute("INSERT OR IGNORE INTO media_scanned (project_id, hash) VALUES (?1, ?2)", project, m.hash));
      }
    }
    for (const FileRow& f : files) {
      auto w = db.conn();
      bool finished = true;
      for (const std::string& p : f.paths) {
        // An invalid path is passed over without holding back the mark; waiting wouldn't make it
        // valid.
        if (!quorvella_schema::valid_rel(p)) continue;
        if (!is_file(dir / p)) {
          // A file not here yet keeps the whole entry unmarked, while its other paths are
          // registered now and found as known next time.
          finished = false;
          continue;
        }
        BOOST_OUTCOME_TRY(bool added, register_file(*w, project, dir, Found{p, std::nullopt, std::nullopt, "file"}));
        if (added) ++total;
      }
      if (finished) {
        BOOST_OUTCOME_TRY(w->execute("INSERT OR IGNORE INTO media_scanned (project_id, hash) VALUES (?1, ?2)", project,
                                     "file:" + f.id));
      }
    }
  }
  return total;
}

bool sent_all(std::uint64_t bytes, std::string_view parts_json) {
  auto doc = quorvella_base::json::parse_strict(parts_json);
  const auto* parts = doc ? doc.value().if_object() : nullptr;
  if (!parts) return false;
  // Exactly 16 MiB still goes as one piece, recorded under "0". One byte more makes 3 parts, as
  // the division rounds up: two full ones of 8 MiB and one of a single byte.
  if (bytes <= (16u << 20)) {
    const auto* one = parts->if_contains("0");
    return one && one->is_string() && one->as_string() == "sent";
  }
  const std::uint64_t n = (bytes + (8u << 20) - 1) / (8u << 20);
  for (std::uint64_t i = 1; i <= n; ++i)
    if (!parts->contains(std::to_string(i))) return false;
  return true;
}

}  // namespace quorvella_core::blobs
