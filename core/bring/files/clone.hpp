#pragma once
// Copying a film's folder into its new folder in an account. The old folder is only read. Every
// file is written under ".bring-" and its name in its own folder, flushed, then renamed onto its
// final name, so a copy stopped at any moment leaves whole files under final names and runs again
// to its end: a file already there with the source's size and time is not copied again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "core/error/error.hpp"

namespace quorvella_core::bring::files {

// A point in time as file times give it.
struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const Stamp&) const = default;
};

// The wall clock as the file system stamps files (its coarse clock), so a file written after
// the stamp is never stamped before it.
Stamp stamp_now();

// The prefix of a copy's temporary name; a source entry whose name starts with it is never copied.
inline constexpr std::string_view temp_prefix = ".bring-";

// A newly made, empty folder inside `parent` (made with its parents): `name`, or "project" when
// the name is empty, holds "/" or starts with "."; a taken name moves on to name-2, name-3, ...
Result<std::filesystem::path> new_folder(const std::filesystem::path& parent, std::string_view name);

struct Room {
  std::uint64_t need = 0;
  std::uint64_t free = 0;
};
// What copying `old_dir` into `new_dir` needs and what the new folder's volume has free. Nothing
// is needed when both are on one volume whose files clone; free space that can't be read is
// unlimited. Never fails.
Room room(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);
// The bytes under `path`, links followed, each folder counted once per `seen`. Never fails.
std::uint64_t size_of(const std::filesystem::path& path, std::unordered_set<std::string>& seen);

// Copies the folder `from` into `to`; answers the files copied. With `since`, a target file
// stamped at or after it, or written while the pass runs, is left alone (the film wrote it in its
// new folder). A source folder or file that can't be read (no right to, gone) is left out, a
// file with a warning naming it; any other failure (no descriptor free, no memory, a failing
// disk) ends the pass with its error, so it is tried again, and what it copied before keeps
// its name. A pass with `since`, which the move-in never runs again, tries again itself (three
// tries, a second apart) before its error stands.
Result<std::int64_t> clone_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::optional<Stamp> since);
// The walk of `clone_tree` below `root`; `chain` holds the resolved folders being copied, so a
// link back up ends.
Result<std::int64_t> clone_in(const std::filesystem::path& root, const std::filesystem::path& from,
                              const std::filesystem::path& to, std::optional<Stamp> since,
                              std::vector<std::filesystem::path>& chain);

// What a copy's rename may replace. A first pass replaces whatever is there: the film doesn't
// use its new folder yet. A pass with a since-time replaces only what it found when it chose to
// copy (no file, or that very file), so a file the film writes in its new folder meanwhile stays.
struct Onto {
  enum class Kind { anything, nothing, file };
  Kind kind = Kind::anything;
  dev_t dev = 0;  // the file found, for `file`
  ino_t ino = 0;
  Stamp mtime;
};

// Copies written under their temporary names in one folder, waiting for one flush of the volume
// before their renames: one flush for many files instead of one each.
class Landing {
 public:
  explicit Landing(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Flushes the volume, renames every copy onto its name and flushes the folder; answers how many
  // took their names (a copy whose target the film wrote meanwhile is dropped). A failing rename
  // ends it; the copies after it stay waiting.
  Result<std::int64_t> land();
  std::size_t size() const { return pending_.size(); }
  // A copy written under its temporary name, renamed onto `target` by the next `land`.
  void wait(std::filesystem::path temp, std::filesystem::path target, Onto onto) {
    pending_.push_back(Pending{std::move(temp), std::move(target), onto});
  }

 private:
  struct Pending {
    std::filesystem::path temp;
    std::filesystem::path target;
    Onto onto;
  };
  std::filesystem::path folder_;
  std::vector<Pending> pending_;
};

// Copies the file `from` (whose metadata, links followed, is `meta`) to `to` unless `to` already
// is the same (a regular file of its size and time) or, with `since`, was stamped at or after it.
// The copy is a clone where the volume can, keeps the mode bits and the time, and is flushed
// before its rename; with `landing` its rename waits there (and the answer is whether it waits).
// Answers whether it copied.
Result<bool> copy_one(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& meta,
                      std::optional<Stamp> since, Landing* landing = nullptr);
// Copies `from` to `to` (making its folders) unless `to` already is a file; answers whether it copied.
Result<bool> place(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests: how a source file is opened for reading (an open(2) seam: a descriptor, or -1 with
// errno set); none puts open(2) back.
void set_open(std::function<int(const std::filesystem::path&)> open);

}  // namespace quorvella_core::bring::files
