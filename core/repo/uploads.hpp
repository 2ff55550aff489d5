#pragma once
// Uploads: pictures a person adds to a film for a discussion with the assistant or as a
// generation reference, stored once under their content hash in the film's "uploads" folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::uploads {

// One upload as the page receives it.
struct Upload {
  std::string id;
  std::string path;
  // None for uploads recorded before thumbnails existed.
  std::optional<std::string> thumb_path;
  // None on older rows until their ThumbHash is written.
  std::optional<std::int64_t> w;
  std::optional<std::int64_t> h;

  bool operator==(const Upload&) const = default;
};

// "id", "path", "thumb_path", "w", "h" in that order, none left out; absent values are null.
boost::json::value to_json(const Upload& u);

// One row of `uploads_here`, by column name.
Result<Upload> upload_row(const db::Row& row);

// The film's upload of that content hash and purpose ("discussion" or "reference") when there
// is one, as first recorded; otherwise a new one. Holds the writer for the whole call.
Result<Upload> insert_upload(const db::Conn& c, std::string_view project_id, std::string_view ext,
                             std::string_view hash, std::string_view purpose, std::int64_t w, std::int64_t h);
// Whether or not the file is on this computer; none: NotFound "upload {id}".
Result<std::string> upload_path(const db::Conn& c, std::string_view project_id, std::string_view upload_id);
// Newest first, on a reader.
Result<std::vector<Upload>> list_uploads(const db::Conn& c, std::string_view project_id, std::string_view purpose);

}  // namespace quorvella_core::repo::uploads
