/*
 * Asks the disk first, then the film's row, then the file's name, and each step can settle the
 * answer; only a hash-named file of an account film with a folder gets as far as `came_without`.
 */
#include "core/blobs/gone.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/bring/window.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

bool file_gone(const db::Connection& c, std::string_view project_id, const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return false;
  auto account = c.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1 AND account_id IS NOT NULL AND COALESCE(dir, '') <> '')",
      project_id);
  if (!account || !account.value()) return true;
  const std::string hash = path.stem().string();
  // "poster.png" has the stem "poster", not 64 hex digits, so it counts as gone.
  const bool hashed = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char ch) {
                        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
                      });
  if (!hashed) return true;
  // An account film's file arrives later, unless the film was brought in without it.
  return bring::came_without(c, project_id, hash);
}

}  // namespace quorvella_core::blobs
