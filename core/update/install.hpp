#pragma once
// The installed tree and swapping a new version into it.
//
//   <root>/versions/<version>/quorvella (quorvella-pi-host, quorvella-heic beside it)
//   <root>/current -> versions/<version>   (a relative link; the entry is current/quorvella)
//
// An install unpacks a version's archive into versions/.incoming-<random>, flushes it, renames it
// to versions/<version>, then renames a new link over `current` and flushes the root, so a crash
// at any point leaves `current` naming one complete version. The next install clears what an
// interrupted one left, and every version but `current`'s and the running one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::update {

struct Tree {
  std::filesystem::path root;
  std::string running;  // the version folder the running program was started from
};

// The tree a program at `program` (resolved: <root>/versions/<v>/quorvella) runs in; a copy run
// outside one (the build tree) is an error with its own text.
Result<Tree> tree_of(const std::filesystem::path& program);
// The entry the relaunch starts, so the version `current` names runs.
std::filesystem::path entry(const Tree& tree);

// The steps an install reports, in order.
enum class Step { cleared, unpacked, flushed, placed, linked, swapped, synced };
inline constexpr Step all_steps[] = {Step::cleared, Step::unpacked, Step::flushed, Step::placed,
                                     Step::linked,  Step::swapped,  Step::synced};
std::string_view name(Step step);
// Told after each step; a failure it answers ends the install there as a failing disk would.
using Observer = std::function<Result<void>(Step)>;

// Unpacks a gzip tar of one version's folder (its members under "<version>/") into `into`,
// which must exist and be empty. Only files and folders, no absolute or ".." names, modes 0755
// or 0644 (folders 0755); every file is flushed.
Result<void> unpack(std::span<const std::byte> archive, std::string_view version, const std::filesystem::path& into);

// Installs `version` from its (verified) archive and points `current` at it. Fails without
// touching `current` when any step before the swap fails.
Result<void> install(const Tree& tree, std::span<const std::byte> archive, std::string_view version,
                     const Observer& observer = {});

}  // namespace quorvella_core::update
