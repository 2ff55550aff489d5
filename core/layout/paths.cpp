/*
 * Builds the SQL of the views that add full file paths to media rows, and works out the relative
 * path stored for a document. `path_views` is the table of what each view offers, `view_sql` turns
 * one entry into a statement, and `views::SQL` keeps the finished texts. Installing and dropping
 * both walk that list, so they cover the same views. `relative` stands apart from this and works
 * on path names alone.
 */
#include "core/layout/paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/common/rules.hpp"
#include "core/db/install.hpp"
#include "core/db/sqlite.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::layout {

namespace {

// One computed path column: taken from its legacy_paths row (alias `alias`) when there is one,
// else worked out when `test` holds, else `fallback`.
struct PathColumn {
  std::string_view name;
  // Must differ between the columns of one view, since each column gets a join of its own.
  std::string_view alias;
  // This, `path` and `fallback` are SQL pasted in as it stands, so a literal brings its own
  // quotes: "''" is the empty string, "NULL" no value.
  std::string test;
  std::string_view path;
  std::string_view fallback;
};

// `table` and `from` differ only for project_files_here, which reads the live view while its
// legacy rows name the table.
struct PathView {
  std::string_view name;
  std::string_view table;  // what legacy_paths rows name
  std::string_view from;   // the relation read, joined to its film
  std::string_view row;    // the alias of its rows
  std::vector<PathColumn> columns;
};

std::string view_sql(const PathView& v) {
  std::string columns;
  std::string joins;
  for (const PathColumn& c : v.columns) {
    // CASE takes the first branch that holds, so a legacy row wins even when `test` is true.
    columns += fmt::format(", CASE WHEN {0}.row_id IS NOT NULL THEN {0}.path WHEN {1} THEN {2} ELSE {3} END AS {4}",
                           c.alias, c.test, c.path, c.fallback, c.name);
    // The left join keeps rows that have no legacy path. Table, row id and column together must
    // match at most one legacy row, or the media row would appear twice.
    joins += fmt::format(" LEFT JOIN legacy_paths {0} ON {0}.tbl = '{1}' AND {0}.row_id = {2}.id AND {0}.col = '{3}'",
                         c.alias, v.table, v.row, c.name);
  }
  // live_project_files already carries the rowid.
  const std::string rowid = v.from == v.table ? fmt::format(", {0}.rowid AS rowid", v.row) : std::string();
  // The join to projects is an inner one, so a row whose project is missing does not show up in
  // the view.
  return fmt::format("CREATE VIEW {0} AS SELECT {1}.*{2}{3} FROM {4} {1} JOIN projects p ON p.id = {1}.project_id{5}",
                     v.name, v.row, rowid, columns, v.from, joins);
}

// Each test covers the stored parts its path is glued from, so a row with an unfit hash gets the
// fallback instead of a path. For an image with `in_uploads` set, hash H and extension png in the
// folder /films/a, `path` is /films/a/uploads/H.png.
std::vector<PathView> path_views() {
  using common::rules::ext_ok;
  using common::rules::rel_ok;
  using common::rules::view_hash_ok;
  return {
      {"images_here",
       "images",
       "images",
       "i",
       {{"path", "lp", view_hash_ok("i.hash") + " AND " + ext_ok("i.ext"),
         "p.dir || CASE WHEN i.in_uploads THEN '/uploads/' ELSE '/images/' END || i.hash || '.' || i.ext", "''"},
        {"thumb_path", "lt", view_hash_ok("i.hash"), "p.dir || '/thumbs/' || i.hash || '.webp'", "''"}}},
      {"uploads_here",
       "uploads",
       "uploads",
       "u",
       {{"path", "lp", view_hash_ok("u.sha256") + " AND " + ext_ok("u.ext"),
         "p.dir || '/uploads/' || u.sha256 || '.' || u.ext", "''"},
        {"thumb_path", "lt", "u.has_thumb AND " + view_hash_ok("u.sha256"),
         "p.dir || '/thumbs/' || u.sha256 || '.webp'", "NULL"}}},
      {"videos_here",
       "videos",
       "videos",
       "v",
       {{"path", "lp", view_hash_ok("v.hash") + " AND " + ext_ok("v.ext"),
         "p.dir || '/videos/' || v.hash || '.' || v.ext", "''"},
        {"poster_path", "lo", "v.playable AND " + view_hash_ok("v.hash"), "p.dir || '/posters/' || v.hash || '.webp'",
         "NULL"},
        {"strip_path", "ls", "v.playable AND " + view_hash_ok("v.hash"), "p.dir || '/strips/' || v.hash || '.webp'",
         "NULL"}}},
      {"project_files_here",
       "project_files",
       "live_project_files",
       "f",
       {{"path", "lp", rel_ok("f.rel_path"), "p.dir || '/' || f.rel_path", "''"},
        {"text_path", "lx", rel_ok("f.rel_text_path"), "p.dir || '/' || f.rel_text_path", "NULL"},
        {"thumb_path", "lt", rel_ok("f.rel_thumb_path"), "p.dir || '/' || f.rel_thumb_path", "NULL"}}},
  };
}

constexpr std::string_view outside = "That file isn't inside the film's folder.";

// The path's names as the comparison sees them: repeated and trailing slashes, and "." after
// the first name, say nothing.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    // For example, "./a/./b/" gives ".", "a", "b".
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

namespace views {

const std::vector<std::pair<std::string_view, std::string>>& SQL() {
  // Built on the first call, and later calls return the same object. The names point at string
  // literals, so they outlive the temporary `PathView` list.
  static const auto texts = [] {
    std::vector<std::pair<std::string_view, std::string>> out;
    for (const PathView& v : path_views()) out.emplace_back(v.name, view_sql(v));
    return out;
  }();
  return texts;
}

}  // namespace views

Result<void> install_views(const db::Connection& c) {
  // A failure returns at once with the earlier views already made; undoing them is left to the
  // caller's unit of work.
  for (const auto& [name, sql] : views::SQL()) {
    BOOST_OUTCOME_TRY(db::install(c, db::SchemaObject::view, name, sql));
  }
  return success();
}

Result<void> drop_views(const db::Connection& c) {
  for (const auto& entry : views::SQL()) {
    BOOST_OUTCOME_TRY(db::drop(c, db::SchemaObject::view, entry.first));
  }
  return success();
}

Result<std::string> relative(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto names = components(file);
  const auto base = components(folder);
  // Whole names are compared, so "/films/ab/x" is not inside "/films/a". The size test keeps
  // `std::equal` from reading past the end of `names`.
  if (names.size() < base.size() || !std::equal(base.begin(), base.end(), names.begin())) {
    return Error::other(std::string(outside));
  }
  std::string out;
  for (auto it = names.begin() + static_cast<std::ptrdiff_t>(base.size()); it != names.end(); ++it) {
    // ".." is refused rather than resolved, even where "a/../b" would stay inside. With an empty
    // `folder` the loop starts at the file's first name, so the other two tests refuse a leading
    // "." and an absolute path.
    if (*it == "." || *it == ".." || it->has_root_directory()) return Error::other(std::string(outside));
    if (!out.empty()) out += '/';
    out += quorvella_base::unicode::lossy(it->native());
  }
  // A file equal to the folder skips the loop and arrives here with `out` empty.
  if (!quorvella_schema::valid_rel(out)) return Error::other(std::string(outside));
  return out;
}

}  // namespace quorvella_core::layout
