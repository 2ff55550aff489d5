#pragma once
// The kept folders: the folders that films brought into an account came from, which the
// program never changes again. The list is process-wide and only grows.

#include <filesystem>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring::keep {

// Adds a folder (as given, and its canonical form when that differs). An empty path is ignored.
void add(const std::filesystem::path& folder);
// True when `path` lies inside a kept folder, the folder itself included. Paths are compared
// component by component after "." and ".." steps are resolved in the text, so repeated or
// trailing separators make no difference; the path is also compared after the links of its
// deepest existing part are resolved, so a link into a kept folder leads there.
bool kept(const std::filesystem::path& path);
// Success when the path may be changed; otherwise the refusal.
Result<void> check(const std::filesystem::path& path);
// Logs the refusal of a change at `path` and gives its error: permission denied, "that folder
// is kept as it was".
Error refused(const std::filesystem::path& path);
// Adds the old folders of the films brought in on this database. Never fails: a failed read
// is logged and adds nothing.
void load(const db::Connection& c);

// Removes the file unless it lies in a kept folder: the refusal, untouched, or the file
// system's own error of the removal.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace quorvella_core::bring::keep
