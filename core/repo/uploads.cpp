/*
 * Records uploaded pictures and reads them back per project. Rows are written to the uploads table
 * but read through uploads_here, which supplies the path and thumb_path that upload_row needs.
 * insert_upload either finds the row with the same project, hash and purpose or adds one, so
 * repeating a call gives the same upload.
 */
#include "core/repo/uploads.hpp"

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"

namespace quorvella_core::repo::uploads {

BOOST_DESCRIBE_STRUCT(Upload, (), (id, path, thumb_path, w, h))

boost::json::value to_json(const Upload& u) { return quorvella_base::json::to_value(u); }

// Reads by column name, so it works with SELECT * whatever the column order, but fails if one of
// the five columns is missing.
Result<Upload> upload_row(const db::Row& row) {
  Upload u;
  BOOST_OUTCOME_TRY(u.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(u.path, row.get<std::string>("path"));
  BOOST_OUTCOME_TRY(u.thumb_path, row.get<std::optional<std::string>>("thumb_path"));
  BOOST_OUTCOME_TRY(u.w, row.get<std::optional<std::int64_t>>("w"));
  BOOST_OUTCOME_TRY(u.h, row.get<std::optional<std::int64_t>>("h"));
  return u;
}

Result<Upload> insert_upload(const db::Conn& c, std::string_view project_id, std::string_view ext,
                             std::string_view hash, std::string_view purpose, std::int64_t w, std::int64_t h) {
  // Held from the look-up to the read-back, so a second caller with the same picture finds this one.
  auto conn = c.conn();
  BOOST_OUTCOME_TRY(
      auto found, read::one(*conn, "SELECT * FROM uploads_here WHERE project_id = ?1 AND sha256 = ?2 AND purpose = ?3",
                            upload_row, project_id, hash, purpose));
  // The stored row wins: ext, w and h of this call are ignored. The same picture with another
  // purpose gets a row of its own.
  if (found) return std::move(*found);
  const std::string id = new_id("up");
  BOOST_OUTCOME_TRY(conn->execute(
      "INSERT INTO uploads (id, project_id, ext, sha256, purpose, created_at, w, h) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      id, project_id, ext, hash, purpose, db::now(), w, h));
  // Read back because the INSERT doesn't set path or thumb_path, which the caller expects in the
  // Upload.
  BOOST_OUTCOME_TRY(auto made, read::one(*conn, "SELECT * FROM uploads_here WHERE id = ?1", upload_row, id));
  if (!made) return Error(db::no_row_error());
  return std::move(*made);
}

Result<std::string> upload_path(const db::Conn& c, std::string_view project_id, std::string_view upload_id) {
  BOOST_OUTCOME_TRY(auto path,
                    c.conn()->query_optional<std::string>(
                        "SELECT path FROM uploads_here WHERE id = ?1 AND project_id = ?2", upload_id, project_id));
  if (!path) return Error::not_found(fmt::format("upload {}", upload_id));
  return std::move(*path);
}

// Uploads with the same created_at are ordered by rowid, the later one first.
Result<std::vector<Upload>> list_uploads(const db::Conn& c, std::string_view project_id, std::string_view purpose) {
  return read::all(
      *c.read(),
      "SELECT * FROM uploads_here WHERE project_id = ?1 AND purpose = ?2 ORDER BY created_at DESC, rowid DESC",
      upload_row, project_id, purpose);
}

}  // namespace quorvella_core::repo::uploads
