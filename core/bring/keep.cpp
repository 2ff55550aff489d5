#include "core/bring/keep.hpp"

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::bring::keep {

namespace fs = std::filesystem;

namespace {

using Parts = std::vector<fs::path>;

// Lexically normal, so "." and ".." steps can't lead into a kept folder unseen.
Parts parts_of(const fs::path& p) {
  Parts out;
  for (const fs::path& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool starts_with(const Parts& path, const Parts& folder) {
  if (folder.size() > path.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (path[i] != folder[i]) return false;
  }
  return true;
}

// Where the path leads: the deepest part of it that exists, canonical (links resolved), joined
// with the names below it that don't exist yet. A link into a kept folder is thus caught also
// for a file not made yet. When canonicalising fails, the path as given.
fs::path resolved(const fs::path& path) {
  fs::path existing = path;
  fs::path rest;
  std::error_code ec;
  while (!fs::exists(fs::status(existing, ec))) {
    if (!existing.has_filename() || existing.filename() == ".." || !existing.has_parent_path() ||
        existing.parent_path() == existing)
      break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) return path;
  return rest.empty() ? canonical : canonical / rest;
}

// A reader-writer lock: a holder that threw leaves the list as it was, so there is nothing to
// recover.
struct Kept {
  std::shared_mutex lock;
  std::vector<Parts> folders;
};

Kept& kept_list() {
  static Kept k;
  return k;
}

void add_one(Kept& k, Parts parts) {
  for (const Parts& f : k.folders) {
    if (f == parts) return;
  }
  k.folders.push_back(std::move(parts));
}

}  // namespace

void add(const fs::path& folder) {
  if (folder.empty()) return;
  Kept& k = kept_list();
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  std::unique_lock lock(k.lock);
  add_one(k, parts_of(folder));
  if (!ec && parts_of(canonical) != parts_of(folder)) add_one(k, parts_of(canonical));
}

bool kept(const fs::path& path) {
  Kept& k = kept_list();
  std::shared_lock lock(k.lock);
  if (k.folders.empty()) return false;
  const Parts given = parts_of(path);
  const Parts through_links = parts_of(resolved(path));
  for (const Parts& f : k.folders) {
    if (starts_with(given, f) || starts_with(through_links, f)) return true;
  }
  return false;
}

Result<void> check(const fs::path& path) {
  if (kept(path)) return refused(path);
  return success();
}

Error refused(const fs::path& path) {
  spdlog::warn("a change inside a folder a project came in from was refused (path: {})", path.string());
  return quorvella_base::IoError{EACCES, "that folder is kept as it was"};
}

void load(const db::Connection& c) {
  std::vector<std::string> found;
  auto read = c.for_each(
      "SELECT b.old_dir FROM bring_ins b JOIN projects p ON p.id = b.project_id "
      "WHERE COALESCE(b.old_dir, '') <> '' AND p.dir IS NOT b.old_dir AND b.state IN ('sending', 'done')",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto dir, row.get<std::string>(0));
        found.push_back(std::move(dir));
        return success();
      });
  // The database still opens; what this open read is dropped whole.
  if (!read) return;
  for (const std::string& f : found) add(f);
}

Result<void> remove_file(const std::filesystem::path& path) {
  BOOST_OUTCOME_TRY(check(path));
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) return quorvella_base::IoError::from_errno(ec.value(), path.string());
  return success();
}

}  // namespace quorvella_core::bring::keep
