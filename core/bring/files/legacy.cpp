/*
 * Works through the legacy rows of one film, copies the files they point to under the film's new
 * folder and makes the database lead there. The rows are read into memory first; each is then
 * deleted and settled in one of three ways: a relative path on the project file, a copy at the
 * path the table's "_here" view gives, or a new legacy row for a copy under "legacy". Every
 * statement runs on the caller's connection and no transaction is opened here, so the first error
 * returns with the undoing left to the caller.
 */
#include "core/bring/files/legacy.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/bring/files/clone.hpp"
#include "core/db/sqlite.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::bring::files {

namespace fs = std::filesystem;

namespace {

struct Legacy {
  std::string tbl;
  std::string row_id;
  std::string col;
  std::optional<std::string> path;
};

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole path parts, not characters, so "/a/film2/x" is not inside "/a/film". The folder
// itself counts as inside.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  auto pi = p.begin();
  for (const fs::path& part : folder.lexically_normal()) {
    // A folder written with a trailing slash ends in an empty part, which would match no name in
    // the path.
    if (part.empty()) continue;
    if (pi == p.end() || *pi != part) return false;
    ++pi;
  }
  return true;
}

// The name's extension in lower case, or "bin" when it has none the paths accept.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  // "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz"; "README" and ".env" give an empty string.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return quorvella_schema::valid_ext(ext) ? ext : std::string("bin");
}

}  // namespace

Result<std::int64_t> adopt_legacy(const db::Connection& c, std::string_view project_id, const fs::path& new_dir) {
  // Collected before the loop, since the loop deletes from and inserts into the table this query
  // reads.
  std::vector<Legacy> rows;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT l.tbl, l.row_id, l.col, l.path FROM legacy_paths l WHERE l.tbl IN ('images', 'uploads', 'videos', "
      "'project_files')\n"
      "           AND l.row_id IN (SELECT id FROM images /*all*/ WHERE project_id = ?1 UNION ALL SELECT id FROM "
      "uploads /*all*/ WHERE project_id = ?1 UNION ALL SELECT id FROM videos /*all*/ WHERE project_id = ?1 UNION ALL "
      "SELECT id FROM project_files /*all*/ WHERE project_id = ?1)",
      [&](const db::Row& r) -> Result<void> {
        Legacy l;
        BOOST_OUTCOME_TRY(l.tbl, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(l.row_id, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(l.col, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(l.path, r.get<std::optional<std::string>>(3));
        rows.push_back(std::move(l));
        return success();
      },
      project_id));

  std::int64_t copied = 0;
  for (const Legacy& l : rows) {
    // Deleted before the file is looked at, so a NULL path or a missing file ends with no row, and
    // the INSERT below can't meet the old row.
    BOOST_OUTCOME_TRY(
        c.execute("DELETE FROM legacy_paths WHERE tbl = ?1 AND row_id = ?2 AND col = ?3", l.tbl, l.row_id, l.col));
    if (!l.path || !is_file(*l.path)) continue;
    const fs::path source(*l.path);
    const std::string name = source.filename().string();

    if (l.tbl == "project_files") {
      // Row "7", column "text_path" and file "notes.txt" give "files/7-text_path-notes.txt", so
      // equal file names from different rows or columns stay apart.
      const std::string rel = fmt::format("files/{}-{}-{}", l.row_id, l.col, name);
      // The column name becomes part of the UPDATE's SQL text below, so it must be one of these
      // three.
      if (!quorvella_schema::valid_rel(rel) || (l.col != "path" && l.col != "text_path" && l.col != "thumb_path")) {
        continue;
      }
      BOOST_OUTCOME_TRY(bool done, place(source, new_dir / rel));
      // False means the target was already a file; the relative path is still set, so a repeated
      // run ends in the same state.
      if (done) ++copied;
      BOOST_OUTCOME_TRY(
          c.execute(fmt::format("UPDATE project_files SET rel_{} = ?2 WHERE id = ?1", l.col), l.row_id, rel));
      continue;
    }

    BOOST_OUTCOME_TRY(auto here, c.query_optional<std::optional<std::string>>(
                                     fmt::format("SELECT {} FROM {}_here WHERE id = ?1", l.col, l.tbl), l.row_id));
    // The outer optional is empty without a row, the inner one when the path is NULL. A copy
    // placed here needs no legacy row afterwards.
    if (here && *here && !(*here)->empty() && inside_folder(fs::path(**here), new_dir)) {
      BOOST_OUTCOME_TRY(bool done, place(source, fs::path(**here)));
      if (done) ++copied;
      continue;
    }
    BOOST_OUTCOME_TRY(
        auto hash,
        c.query_optional<std::optional<std::string>>(
            fmt::format("SELECT {} FROM {} WHERE id = ?1", l.tbl == "uploads" ? "sha256" : "hash", l.tbl), l.row_id));
    const std::string h = hash && *hash ? **hash : std::string();
    // Rows of one table with the same valid hash and extension share one copy. Without a valid
    // hash, row "u1" and column "path" give the stem "u1-path".
    const std::string stem = quorvella_schema::valid_hash(h) ? h : l.row_id + "-" + l.col;
    const fs::path dest = new_dir / "legacy" / l.tbl / (stem + "." + extension_of(name));
    BOOST_OUTCOME_TRY(bool done, place(source, dest));
    if (done) ++copied;
    BOOST_OUTCOME_TRY(c.execute("INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES (?1, ?2, ?3, ?4)", l.tbl,
                                l.row_id, l.col, dest.string()));
  }
  return copied;
}

}  // namespace quorvella_core::bring::files
