/*
 * Keeps the rows of `project_files`: writes go to the table, reads go through
 * `project_files_here`, and `file_row` turns each row read into a ProjectFile. `insert` stores
 * paths relative to the film's folder. The calls that change an existing row first ask `get`,
 * which ties the file id to the film, and then update by id alone. Errors from the database, the
 * path helpers or the name check pass straight back to the caller.
 */
#include "core/files/documents.hpp"

#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/files/names.hpp"
#include "core/layout/paths.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/read.hpp"

namespace quorvella_core::files {

BOOST_DESCRIBE_STRUCT(ProjectFile, (),
                      (id, project_id, name, kind, path, thumb_path, pages, bytes, has_text, in_project, upload_id,
                       created_at))

namespace {

// `get` gives this one sentence both for an id that doesn't exist and for an id that belongs to
// another film, so the answer doesn't tell the two apart.
constexpr const char* not_here = "That file isn't in this project";

// A missing path is a success holding no value, which becomes a null column; only a path that is
// present can fail. That lets a document without text or a thumbnail be recorded.
Result<std::optional<std::string>> relative_or_none(const std::optional<std::filesystem::path>& p,
                                                    const std::filesystem::path& folder) {
  if (!p) return std::optional<std::string>{};
  BOOST_OUTCOME_TRY(auto rel, layout::relative(*p, folder));
  return std::optional<std::string>(std::move(rel));
}

}  // namespace

boost::json::value to_json(const ProjectFile& f) { return quorvella_base::json::to_value(f); }

// The text path itself isn't kept in the struct: only its presence survives, as `has_text`. The
// first column that can't be read ends the row with its error, so no half-filled ProjectFile gets
// out.
Result<ProjectFile> file_row(const db::Row& row) {
  ProjectFile f;
  BOOST_OUTCOME_TRY(auto text_path, row.get<std::optional<std::string>>("text_path"));
  f.has_text = text_path.has_value();
  BOOST_OUTCOME_TRY(f.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(f.project_id, row.get<std::string>("project_id"));
  BOOST_OUTCOME_TRY(f.name, row.get<std::string>("name"));
  BOOST_OUTCOME_TRY(f.kind, row.get<std::string>("kind"));
  BOOST_OUTCOME_TRY(f.path, row.get<std::string>("path"));
  BOOST_OUTCOME_TRY(f.thumb_path, row.get<std::optional<std::string>>("thumb_path"));
  BOOST_OUTCOME_TRY(f.pages, row.get<std::optional<std::int64_t>>("pages"));
  BOOST_OUTCOME_TRY(f.bytes, row.get<std::int64_t>("bytes"));
  BOOST_OUTCOME_TRY(auto in_project, row.get<std::int64_t>("in_project"));
  f.in_project = in_project != 0;
  BOOST_OUTCOME_TRY(f.upload_id, row.get<std::optional<std::string>>("upload_id"));
  BOOST_OUTCOME_TRY(f.created_at, row.get<std::string>("created_at"));
  return f;
}

Result<void> insert(const db::Conn& c, const ProjectFile& f, const std::optional<std::filesystem::path>& text_path,
                    std::string_view hash) {
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, f.project_id));
  const std::filesystem::path folder = film.dir;
  BOOST_OUTCOME_TRY(auto rel, layout::relative(f.path, folder));
  BOOST_OUTCOME_TRY(auto rel_text, relative_or_none(text_path, folder));
  std::optional<std::filesystem::path> thumb;
  if (f.thumb_path) thumb = *f.thumb_path;
  BOOST_OUTCOME_TRY(auto rel_thumb, relative_or_none(thumb, folder));
  // Values bind by position, so the column list, the placeholders and the arguments must keep the
  // same order.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, rel_thumb_path, pages, bytes, "
      "sha256, in_project, upload_id, created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      f.id, f.project_id, f.name, f.kind, rel, rel_text, rel_thumb, f.pages, f.bytes, hash,
      std::int64_t{f.in_project ? 1 : 0}, f.upload_id, f.created_at));
  return success();
}

Result<ProjectFile> get(const db::Conn& c, std::string_view project_id, std::string_view file_id) {
  BOOST_OUTCOME_TRY(auto found,
                    repo::read::one(*c.read(), "SELECT * FROM project_files_here WHERE id = ?1 AND project_id = ?2",
                                    file_row, file_id, project_id));
  if (!found) return Error::rejected(not_here);
  return std::move(*found);
}

// The query wants exactly 1 where `file_row` takes any nonzero as true; they agree because
// `insert` and `set_in_project` write only 0 or 1.
Result<std::vector<ProjectFile>> list(const db::Conn& c, std::string_view project_id) {
  return repo::read::all(*c.read(),
                         "SELECT * FROM project_files_here WHERE project_id = ?1 AND in_project = 1 "
                         "ORDER BY created_at DESC, rowid DESC",
                         file_row, project_id);
}

Result<ProjectFile> rename(const db::Conn& c, std::string_view project_id, std::string_view file_id,
                           std::string_view new_name) {
  // The update below matches on id alone, so this check is what keeps a file of another film from
  // being renamed.
  BOOST_OUTCOME_TRY(get(c, project_id, file_id));
  BOOST_OUTCOME_TRY(auto name, clean_rename(new_name));
  BOOST_OUTCOME_TRY(c.conn()->execute("UPDATE project_files SET name = ?2 WHERE id = ?1", file_id, name));
  // Read again so that the caller gets the name as `clean_rename` left it, which can differ from
  // the one asked for.
  return get(c, project_id, file_id);
}

Result<void> delete_file(const db::Conn& c, std::string_view project_id, std::string_view file_id) {
  BOOST_OUTCOME_TRY(get(c, project_id, file_id));
  BOOST_OUTCOME_TRY(c.conn()->execute("UPDATE project_files SET deleted_at = ?2 WHERE id = ?1", file_id, db::now()));
  return success();
}

Result<void> set_in_project(const db::Conn& c, std::string_view project_id, std::string_view file_id, bool in_project) {
  BOOST_OUTCOME_TRY(get(c, project_id, file_id));
  BOOST_OUTCOME_TRY(c.conn()->execute("UPDATE project_files SET in_project = ?2 WHERE id = ?1", file_id,
                                      std::int64_t{in_project ? 1 : 0}));
  return success();
}

// No match is a success with an empty optional, not a refusal as in `get`. Chat-only documents
// count too, since `in_project` isn't tested.
Result<std::optional<ProjectFile>> find_by_hash(const db::Connection& c, std::string_view project_id,
                                                std::string_view hash) {
  return repo::read::one(c, "SELECT * FROM project_files_here WHERE project_id = ?1 AND sha256 = ?2", file_row,
                         project_id, hash);
}

}  // namespace quorvella_core::files
