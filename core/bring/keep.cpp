#include "core/bring/keep.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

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
  const Parts p = parts_of(path);
  Kept& k = kept_list();
  std::shared_lock lock(k.lock);
  for (const Parts& f : k.folders) {
    if (starts_with(p, f)) return true;
  }
  return false;
}

Result<void> load(const db::Connection& c) {
  std::vector<std::string> found;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT b.old_dir FROM bring_ins b JOIN projects p ON p.id = b.project_id "
      "WHERE COALESCE(b.old_dir, '') <> '' AND p.dir IS NOT b.old_dir AND b.state IN ('sending', 'done')",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto dir, row.get<std::string>(0));
        found.push_back(std::move(dir));
        return success();
      }));
  for (const std::string& f : found) add(f);
  return success();
}

}  // namespace quorvella_core::bring::keep
