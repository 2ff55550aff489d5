/*
 * Supplies the pieces of a film's export: a free folder, the JSON text of its synced rows and the
 * list of files to copy. `rows` gets one query per table from `film_tables` and appends each row
 * to the caller's text as it is read, with `cell` decoding a value and `Written` putting it down.
 * `files` gathers media, documents and the Brief, turns their paths into places under "files",
 * then sorts and removes duplicates. `read_film` hands both the same snapshot connection, so rows
 * and files agree. The only thing written to disk here is the directory made by `fresh_folder`.
 */
#include "core/blobs/export.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <type_traits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/db/views.hpp"
#include "core/reads/read.hpp"
#include "core/store/hash.hpp"
#include "core/sync/capture.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::blobs::film_export {

namespace fs = std::filesystem;
namespace qs = quorvella_schema;
namespace json = quorvella_base::json;
using quorvella_base::IoError;

boost::json::value to_json(const Exported& e) {
  boost::json::array missing;
  for (const std::string& rel : e.missing) missing.emplace_back(rel);
  boost::json::object o;
  // A path is raw bytes and need not be UTF-8, which JSON text must be.
  o["folder"] = quorvella_base::unicode::lossy(e.folder.string());
  o["rows"] = e.rows;
  o["files"] = e.files;
  o["missing"] = std::move(missing);
  return o;
}

namespace {

// Separators are replaced first, then white space is trimmed, then leading dots go, so the folder
// is neither hidden nor "..": "  ..a/b: c " becomes "a-b- c".
std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch == '\0' || ch == '/' || ch == ':') ch = '-';
  }
  std::string_view trimmed = quorvella_base::unicode::trim(out);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  return trimmed.empty() ? std::string("Project") : std::string(trimmed);
}

// Whether `dir` + "/" begins `path`; the rest of the path when it does.
std::optional<std::string> inside(std::string_view path, std::string_view dir) {
  // The slash test keeps a sibling out: with `dir` "/f", "/f/images/a.png" gives "images/a.png"
  // while "/f2/a.png" gives none. "/f/" gives none too, as nothing follows the slash.
  if (path.size() <= dir.size() + 1 || path.substr(0, dir.size()) != dir || path[dir.size()] != '/') return {};
  return std::string(path.substr(dir.size() + 1));
}

// Without the dot: "A.JPG" gives "jpg", and a name with no extension gives the empty text.
std::string lower_ext(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return quorvella_base::unicode::to_lower(ext);
}

// A stored value by the export's rules, handed to `out` as null, an integer, a real or text.
template <class Out>
void cell(const db::Row& r, int i, bool binary, Out&& out) {
  using T = db::Row::Type;
  if (r.holds(i, T::null)) return out(nullptr);
  if (r.holds(i, T::integer)) return out(r.int64(i));
  if (r.holds(i, T::real)) {
    const double d = r.real(i);
    // JSON has no infinity or NaN, so such a real becomes null.
    return std::isfinite(d) ? out(d) : out(nullptr);
  }
  // A BLOB column comes as hex() text; any other BLOB is read as text too.
  const std::string_view view = binary || r.holds(i, T::text) ? db::text_view(r, i) : db::blob_view(r, i);
  // Valid text passes through unchanged; only other bytes take the lossy copy, which lives until
  // `out` returns. `out` must therefore not keep the view.
  if (quorvella_base::unicode::is_utf8(view)) return out(view);
  return out(std::string_view(quorvella_base::unicode::lossy(view)));
}

// A film table as the export reads it: the columns it keeps, sorted by name, and its query.
struct Table {
  std::string_view name;
  std::vector<std::string> columns;
  std::vector<bool> binary;
  std::string select;
};

// The synced tables of films, sorted by name.
Result<std::vector<Table>> film_tables(const db::Connection& r) {
  std::vector<Table> out;
  for (const qs::Synced& t : qs::tables()) {
    if (!t.in_project()) continue;
    BOOST_OUTCOME_TRY(std::vector<sync::Column> cols, sync::columns(r, t.name));
    std::vector<const sync::Column*> kept;
    // Columns marked local belong to this computer and stay out of the export.
    for (const sync::Column& col : cols)
      if (!col.local) kept.push_back(&col);
    std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->name < b->name; });
    Table table{t.name, {}, {}, {}};
    std::string list;
    for (const sync::Column* col : kept) {
      if (!list.empty()) list += ", ";
      const bool binary = col->kind == qs::ColumnKind::Binary;
      // hex() of NULL is the empty text: a missing value stays null.
      list += binary ? fmt::format("CASE WHEN \"{0}\" IS NULL THEN NULL ELSE hex(\"{0}\") END", col->name)
                     : fmt::format("\"{}\"", col->name);
      // `columns`, `binary` and the select list grow together: index i must mean the same column
      // in all three, because `rows` reads values by position.
      table.columns.push_back(col->name);
      table.binary.push_back(binary);
    }
    BOOST_OUTCOME_TRY(std::string film, sync::project_of(cols, t, t.name));
    // Names can't be bound as parameters, so they are put into the text from the schema; the
    // film's id is bound as ?1.
    table.select = fmt::format("SELECT {} FROM {} WHERE {} = ?1 ORDER BY rowid", list, t.name, film);
    out.push_back(std::move(table));
  }
  std::sort(out.begin(), out.end(), [](const Table& a, const Table& b) { return a.name < b.name; });
  return out;
}

// Starts a new line indented two spaces a level: depth 3 gives six spaces.
void line(std::string& text, int depth) {
  text.push_back('\n');
  text.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// A value of `cell` as JSON text.
struct Written {
  std::string& text;
  void operator()(std::nullptr_t) const { text += "null"; }
  void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(text), "{}", v); }
  void operator()(double v) const { json::write_double(text, v); }
  void operator()(std::string_view v) const { json::write_string(text, v); }
};

}  // namespace

// `mkdir` tests and claims a name in one step, so two exports at once can't share a folder. If
// "Film" is taken, by a plain file too, "Film 2" is tried; any failure other than a taken name
// ends the search.
Result<fs::path> fresh_folder(const fs::path& chosen, std::string_view name) {
  const std::string base = safe_name(name);
  for (int i = 1; i <= 999; ++i) {
    const fs::path candidate = chosen / (i == 1 ? base : fmt::format("{} {}", base, i));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return IoError::from_errno(errno, "couldn't create " + candidate.string());
  }
  return Error::rejected("That folder already holds too many exports of this project");
}

// After a failed read `text` keeps what was already appended, so the caller must throw it away.
Result<std::int64_t> rows(const db::Conn& c, std::string_view project, int depth, std::string& text) {
  db::ReadRef r = c.read();
  BOOST_OUTCOME_TRY(std::vector<Table> tables, film_tables(*r));
  if (tables.empty()) {
    text += "{}";
    return 0;
  }
  std::int64_t count = 0;
  text.push_back('{');
  for (std::size_t n = 0; n < tables.size(); ++n) {
    const Table& t = tables[n];
    if (n > 0) text.push_back(',');
    // `lay_out` passes depth 1, so table names stand at four spaces, rows at six and columns at
    // eight.
    line(text, depth + 1);
    json::write_string(text, t.name);
    text += ": [";
    std::int64_t here = 0;
    BOOST_OUTCOME_TRY(r->for_each(
        t.select,
        [&](const db::Row& row) -> Result<void> {
          // The comma goes before every row but the first, so none trails.
          if (here++ > 0) text.push_back(',');
          line(text, depth + 2);
          if (t.columns.empty()) {
            text += "{}";
          } else {
            text.push_back('{');
            for (std::size_t i = 0; i < t.columns.size(); ++i) {
              if (i > 0) text.push_back(',');
              line(text, depth + 3);
              json::write_string(text, t.columns[i]);
              text += ": ";
              cell(row, static_cast<int>(i), t.binary[i], Written{text});
            }
            line(text, depth + 2);
            text.push_back('}');
          }
          return success();
        },
        project));
    // A table without rows skips this line break and closes as "[]".
    if (here > 0) line(text, depth + 1);
    text.push_back(']');
    count += here;
  }
  line(text, depth);
  text.push_back('}');
  return count;
}

Result<std::vector<Wanted>> files(const db::Conn& c, std::string_view project) {
  db::ReadRef r = c.read();
  BOOST_OUTCOME_TRY(auto film, reads::one(*r, "SELECT dir, context_path FROM projects WHERE id = ?1",
                                           reads::columns<std::string, std::optional<std::string>>, project));
  // An unknown film is an error here, not an empty list.
  if (!film) return Error(db::no_row_error());
  const std::string& dir = std::get<0>(*film);
  const std::optional<std::string>& brief = std::get<1>(*film);
  const fs::path folder = dir;

  std::vector<Wanted> out;
  // Inside the film folder a file keeps its place; `rel` must not climb out of "files".
  auto in_folder = [&](std::string_view path) -> std::optional<std::string> {
    // A path outside the film folder, or one that `valid_rel` turns down, gives none and the
    // caller chooses what to do.
    auto rel = inside(path, dir);
    if (rel && qs::valid_rel(*rel)) return rel;
    return {};
  };
  // The three selects share four columns; only videos fill the last, their poster.
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT 'images', hash, path, NULL FROM images_here WHERE project_id = ?1 UNION ALL SELECT 'uploads', "
      "sha256, path, NULL FROM uploads_here WHERE project_id = ?1\n         UNION ALL SELECT 'videos', hash, path, "
      "poster_path FROM videos_here WHERE project_id = ?1",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(std::string kind, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(std::string hash, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(std::optional<std::string> path, row.get<std::optional<std::string>>(2));
        BOOST_OUTCOME_TRY(std::optional<std::string> poster, row.get<std::optional<std::string>>(3));
        if (path && !path->empty()) {
          if (auto rel = in_folder(*path)) {
            // The engine may bring this file back if it is gone, since `want` names it by hash.
            out.push_back({*rel, folder / *rel, Original{hash}});
          } else if (store::is_hash(hash)) {
            // A file kept elsewhere is named by kind and hash, as in "images/<hash>.png". It has
            // no `want`, so it can only be copied from where it is. The hash becomes part of a
            // file name, hence the check.
            out.push_back({fmt::format("{}/{}.{}", kind, hash, lower_ext(*path)), *path, std::nullopt});
          }
        }
        if (poster) {
          // A poster outside the film folder is left out.
          if (auto rel = in_folder(*poster)) out.push_back({*rel, folder / *rel, Size{hash, "poster"}});
        }
        return success();
      },
      project));
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT rel_path, rel_text_path, rel_thumb_path FROM live_project_files WHERE project_id = ?1",
      [&](const db::Row& row) -> Result<void> {
        for (int i = 0; i < 3; ++i) {
          BOOST_OUTCOME_TRY(std::optional<std::string> rel, row.get<std::optional<std::string>>(i));
          // These columns already hold paths relative to the film folder, so only `valid_rel` is
          // needed; null ones are skipped.
          if (rel && qs::valid_rel(*rel)) out.push_back({*rel, folder / *rel, File{*rel}});
        }
        return success();
      },
      project));
  std::error_code ec;
  if (brief && fs::is_regular_file(*brief, ec)) {
    // A Brief outside the film folder lands at the top of "files" as "context.md". One that isn't
    // on disk isn't listed, so it is never reported missing.
    out.push_back({in_folder(*brief).value_or("context.md"), *brief, std::nullopt});
  }
  // `unique` drops only neighbours, so the sort must come first, and it must be stable so that the
  // earliest entry for a `rel` stays. Media win over documents and both over the Brief, which
  // keeps an entry with a `want` ahead of the Brief's, which has none.
  std::stable_sort(out.begin(), out.end(), [](const Wanted& a, const Wanted& b) { return a.rel < b.rel; });
  out.erase(std::unique(out.begin(), out.end(), [](const Wanted& a, const Wanted& b) { return a.rel == b.rel; }),
            out.end());
  return out;
}

}  // namespace quorvella_core::blobs::film_export
