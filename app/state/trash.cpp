#include "app/state/trash.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/store/resolve.hpp"

namespace quorvella_app::state {

namespace fs = std::filesystem;

std::optional<fs::path> inside_films(const fs::path& films, const fs::path& path) {
  // By components, not by text: "Projects-old/x" shares the text prefix, "Projects/../x" leaves.
  const fs::path relative = path.lexically_normal().lexically_relative(films.lexically_normal());
  if (relative.empty() || relative == ".") return std::nullopt;
  if (*relative.begin() == "..") return std::nullopt;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A film's folder is never a link: moving what one leads to could take another film's.
  if (!fs::exists(status) || fs::is_symlink(status)) return std::nullopt;
  auto resolved = quorvella_core::store::resolve_under(films, path);
  if (!resolved) return std::nullopt;
  const fs::path root = fs::weakly_canonical(films, ec);
  if (ec || resolved.value() == root) return std::nullopt;
  return std::move(resolved).value();
}

void trash_swept(const std::vector<fs::path>& folders, const fs::path& films, const TrashMove& move) {
  for (const fs::path& folder : folders) {
    const std::optional<fs::path> target = inside_films(films, folder);
    if (!target) continue;
    if (auto failed = move(*target)) spdlog::warn("couldn't move {} to the Trash: {}", folder.string(), *failed);
  }
}

}  // namespace quorvella_app::state
