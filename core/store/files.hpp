#pragma once
// Writing the files of a film folder so that a reader sees the old file or the new one, never
// part of either, and reading them back.
//
// A write goes to a temporary file beside the target ("." + name + ".tmp-" + 32 hex digits),
// created exclusively, flushed, then renamed over the target; the folder is flushed after.
// Two writers of the same content-addressed file may race: the last rename wins, with the same
// bytes. Every write into a film folder asks the folder-keeping guard first.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::store {

// The whole file.
Result<std::vector<std::byte>> read_file(const std::filesystem::path& path);

// The name of a temporary file for `target` in its own folder; fails while the system has no
// random bytes to give.
Result<std::filesystem::path> temp_beside(const std::filesystem::path& target);
// The parent folder of a file's path; "no parent dir" when it has none.
Result<std::filesystem::path> parent_of(const std::filesystem::path& path);

// Writes what `fill` puts into the open file descriptor to `tmp` (created exclusively), flushes
// and closes it and renames it over `target`; removes `tmp` again when any step fails.
using Fill = std::function<Result<void>(int fd)>;
Result<void> fill_and_rename(const std::filesystem::path& tmp, const std::filesystem::path& target, const Fill& fill);
// Writes all of `bytes` to the open file; `path` names it in the error.
Result<void> write_all(int fd, std::span<const std::byte> bytes, const std::filesystem::path& path);

// Writes `bytes` to `path` atomically; fails with the guard's refusal before touching anything.
Result<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
// The same for a file written in pieces: `fill` writes into the open temporary file, named `tmp`.
using FillAt = std::function<Result<void>(int fd, const std::filesystem::path& tmp)>;
Result<void> write_atomic(const std::filesystem::path& path, const FillAt& fill);

// One file of `write_atomic_all`: its name in the folder and its bytes.
struct Named {
  std::string name;
  std::span<const std::byte> bytes;
};
// Writes each file into `folder` atomically, as `write_atomic` does one by one, with one flush
// of the folder: all are written before any is flushed, so their flushes share the file
// system's commits. A failure leaves the files already renamed in place and no temporary file.
Result<void> write_atomic_all(const std::filesystem::path& folder, std::span<const Named> files);

// Whether the file at `path` reads whole and its content hash is `expected`; read in pieces.
bool same_bytes(const std::filesystem::path& path, std::string_view expected);

using GoodTest = bool (*)(const std::filesystem::path& path, std::string_view expected);
// Leaves a good file as it is (refreshing its modification time) and writes a missing or bad
// one atomically; a bad one is logged as damaged.
Result<void> write_unless_good(const std::filesystem::path& path, std::span<const std::byte> bytes,
                               std::string_view expected, GoodTest good = same_bytes);
// `write_unless_good` against the hash of `bytes`.
Result<void> ensure_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes);

// Sets the file's modification time to now, so the start-up sweep counts it as fresh. Never
// fails: a failure is logged.
void touch(const std::filesystem::path& path);

}  // namespace quorvella_core::store
