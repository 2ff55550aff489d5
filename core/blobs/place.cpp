/*
 * Puts a brought file at its final path without replacing one, and keeps its `media_files` row in
 * step. `place_new` writes no row and `fetched` doesn't look at the disk, so the row is true only
 * when the file was placed first. `set_gone` turns the same `here` flag off again.
 */
#include "core/blobs/place.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/errors.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

namespace {

// The flag makes the kernel refuse with EEXIST in the same step as the rename; a plain rename
// would replace the file.
int rename_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

}  // namespace

Result<bool> place_new(const fs::path& tmp, const fs::path& dest) {
  // Asked before the disk is touched, so a refusal leaves nothing behind.
  BOOST_OUTCOME_TRY(bring::keep::check(dest));
  // The link fails with EEXIST when the name is taken, even if it appeared a moment ago. `tmp`
  // keeps its own name too.
  if (::link(tmp.c_str(), dest.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  // A volume without hard links: a rename, which refuses to replace too.
  std::error_code ec;
  // An error here reads as "not there"; the rename below still decides.
  if (fs::exists(dest, ec)) return false;
  if (rename_noreplace(tmp.c_str(), dest.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return quorvella_base::IoError::from_errno(errno, "couldn't put " + dest.string() + " in place");
}

Result<void> fetched(const db::Conn& db, std::string_view project, const Want& want, const fs::path& dest,
                     std::string_view hash, std::uint64_t bytes, std::string_view mime) {
  std::string dir;
  {
    // This scope ends the read before the writing connection is taken.
    auto r = db.read();
    BOOST_OUTCOME_TRY(dir, r->query_value<std::string>("SELECT dir FROM projects WHERE id = ?1", project));
  }
  auto rel = rel_in(dir, dest.string());
  if (!rel) return success();
  const char* kind = std::holds_alternative<Original>(want) ? "original" : std::holds_alternative<Size>(want) ? "size" : "file";
  std::optional<std::string> of_hash, of_size;
  if (const auto* s = std::get_if<Size>(&want)) {
    of_hash = s->of_hash;
    of_size = s->size;
  }
  const std::string type = mime.empty() ? std::string("application/octet-stream") : std::string(mime);
  // Whole Unix seconds; a clock set before 1970 is stored as 0.
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto w = db.conn();
  // On a second fetch the first `saved_at` stays and only `last_access` moves on.
  BOOST_OUTCOME_TRY(w->execute(
      "INSERT INTO media_files (project_id, rel, hash, kind, of_hash, of_size, bytes, mime, here, saved_at, last_access) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10)\n             ON CONFLICT (project_id, rel) DO UPDATE SET "
      "here = 1, saved_at = COALESCE(saved_at, excluded.saved_at), last_access = excluded.last_access",
      project, *rel, hash, std::string_view(kind), of_hash, of_size, static_cast<std::int64_t>(bytes), type, db::now(),
      static_cast<std::int64_t>(unix < 0 ? 0 : unix)));
  return success();
}

Result<void> set_gone(const db::Conn& db, std::string_view project, std::string_view rel) {
  auto w = db.conn();
  // The row is kept, so its hash, size and kind stay known. Matching no row is a success too.
  BOOST_OUTCOME_TRY(w->execute("UPDATE media_files SET here = 0 WHERE project_id = ?1 AND rel = ?2", project, rel));
  return success();
}

}  // namespace quorvella_core::blobs
