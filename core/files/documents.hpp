#pragma once
// A film's documents: the rows of `project_files` as the page, the film tools and the Brief
// see them, and the operations on the rows. Adding is in "core/files/add.hpp".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::files {

struct ProjectFile {
  std::string id;
  std::string project_id;
  std::string name;
  std::string kind;
  std::string path;  // absolute: the stored copy, or a picture's upload file
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> pages;
  std::int64_t bytes = 0;
  bool has_text = false;
  bool in_project = true;  // false: attached to one chat only
  std::optional<std::string> upload_id;
  std::string created_at;

  bool operator==(const ProjectFile&) const = default;
};

// All twelve keys in field order; absent values are null.
boost::json::value to_json(const ProjectFile& f);

// One row of `project_files_here`, by column name.
Result<ProjectFile> file_row(const db::Row& row);

// Records the document with its paths relative to the film folder; a path outside it fails.
Result<void> insert(const db::Conn& c, const ProjectFile& f, const std::optional<std::filesystem::path>& text_path,
                    std::string_view hash);
// A live document of the film, or "That file isn't in this project".
Result<ProjectFile> get(const db::Conn& c, std::string_view project_id, std::string_view file_id);
// The film's library, newest first (the later row first among equal times); chat-only
// documents are left out.
Result<std::vector<ProjectFile>> list(const db::Conn& c, std::string_view project_id);
Result<ProjectFile> rename(const db::Conn& c, std::string_view project_id, std::string_view file_id,
                           std::string_view new_name);
// Marks the row removed; the files stay.
Result<void> delete_file(const db::Conn& c, std::string_view project_id, std::string_view file_id);
Result<void> set_in_project(const db::Conn& c, std::string_view project_id, std::string_view file_id, bool in_project);

// The live document of the film holding bytes of this hash, the first found.
Result<std::optional<ProjectFile>> find_by_hash(const db::Connection& c, std::string_view project_id,
                                                std::string_view hash);

}  // namespace quorvella_core::files
