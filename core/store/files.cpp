/*
 * Turns bytes into files that appear under their name only when complete, and checks files already
 * there against a content hash. The two write_atomic overloads and write_atomic_all ask the guard,
 * make the folders that are absent, fill temporary files, flush and close them, and only then
 * rename. Folder syncs come last and only log a failure, because by then the new files are in
 * place. write_unless_good and ensure_bytes choose between touching a file and handing its bytes
 * to write_atomic.
 */
#include "core/store/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "core/bring/keep.hpp"
#include "core/store/fsync.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::store {

namespace fs = std::filesystem;
using quorvella_base::Fd;
using quorvella_base::IoError;

namespace {

// A random version-4 UUID as 32 lower-case hexadecimal digits.
Result<std::string> uuid4_hex() {
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop adds up
  // what came until all 16 are there.
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno != EINTR) return IoError::from_errno(errno, "couldn't get random bytes for a file name");
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The version and variant bits are fixed here: a byte 6 of 0xff becomes 0x4f, and a byte 8 of
  // 0xff becomes 0xbf. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return quorvella_base::to_hex(b);
}

// Closing can report a write that failed late (NFS), so it is checked where a file was written.
Result<void> close_checked(Fd& fd) {
  // release() gives up ownership before the close, so Fd won't close the same number again. EINTR
  // counts as closed: Linux has freed the descriptor by then, and a second close could hit one
  // that another thread just opened.
  if (::close(fd.release()) != 0 && errno != EINTR) return IoError::from_errno(errno, "couldn't close the file");
  return success();
}

// Opens with O_CLOEXEC, so programs started later don't inherit the descriptor. `mode` matters
// only with O_CREAT, and the process's umask still takes bits from it.
int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::vector<std::byte>> read_file(const fs::path& path) {
  int raw = open_retrying(path, O_RDONLY);
  if (raw < 0) return IoError::from_errno(errno, "couldn't open " + path.string());
  Fd fd(raw);
  struct stat st {};
  // Read straight into a buffer of the file's length; one that grows meanwhile is read on to its end.
  std::vector<std::byte> out(::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t at = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes would look like the
    // end of the file. A file of 100000 bytes fills its buffer, which grows to 200000; the next
    // read returns 0 and the result is cut back to 100000. An empty file, or one whose length
    // fstat can't tell, starts at 65536.
    if (at == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 1 << 16));
    ssize_t n = ::read(fd.get(), out.data() + at, out.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "couldn't read " + path.string());
    }
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  out.resize(at);
  return out;
}

// Asks no guard and makes no folder; write_atomic does both before it calls this. `tmp` has to be
// on the same file system as `target`, or the rename fails.
Result<void> fill_and_rename(const fs::path& tmp, const fs::path& target, const Fill& fill) {
  int raw = open_retrying(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  // Returning here skips the unlink below, so a file that already had the name `tmp` isn't removed
  // by a writer that didn't create it.
  if (raw < 0) return IoError::from_errno(errno, "couldn't create " + tmp.string());
  Fd fd(raw);
  // The steps run in a lambda so that a failure in any of them comes back to the one unlink below.
  // The flush must come before the rename: otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  auto done = [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(fill(fd.get()));
    BOOST_OUTCOME_TRY(sync(fd.get()));
    BOOST_OUTCOME_TRY(close_checked(fd));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      return IoError::from_errno(errno, "couldn't move " + tmp.string() + " to " + target.string());
    return success();
  }();
  if (!done) ::unlink(tmp.c_str());
  return done;
}

// A bare name such as "a.png" is refused because its parent is empty, and "shots/" because it
// names no file.
Result<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return Error::other("no parent dir");
  return parent;
}

Result<void> write_all(int fd, std::span<const std::byte> bytes, const fs::path& path) {
  // In pieces: one write of hundreds of MiB into the page cache runs several times slower than
  // the same bytes in 4 MiB writes (the kernel throttles the one large copy as it dirties pages).
  constexpr std::size_t piece = std::size_t{4} << 20;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "couldn't write " + path.string());
    }
    // A write may take fewer bytes than it was offered, so the span moves on by what was really
    // written. Empty input writes nothing and succeeds.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return success();
}

// Staying in the target's folder keeps the later rename within one file system, where it is
// atomic. The random part keeps writers of the same target apart.
Result<fs::path> temp_beside(const fs::path& target) {
  BOOST_OUTCOME_TRY(auto unique, uuid4_hex());
  return target.parent_path() /
         ("." + quorvella_base::unicode::lossy(target.filename().native()) + ".tmp-" + unique);
}

namespace {

// Makes `folder` with its missing parents and answers the folders it made, outermost first.
Result<std::vector<fs::path>> make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up from `folder` before anything is created, as afterwards nobody could tell which
  // levels are new. With only /a present, /a/b/c collects c, then b, and the answer is b, c. The
  // root is its own parent, so the check inside the loop ends the walk there.
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(folder, ec);
  if (ec) return IoError::from_errno(ec.value(), "couldn't create " + folder.string());
  return std::vector<fs::path>(missing.rbegin(), missing.rend());
}

// A folder made for a file is durable only once its own entry is: its parent is synced too.
void sync_made(const std::vector<fs::path>& made) {
  for (const fs::path& folder : made) {
    if (auto synced = sync_dir(folder.parent_path()); !synced)
      spdlog::warn("couldn't sync {}: {}", folder.parent_path().string(), synced.error().to_string());
  }
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::span<const std::byte> bytes) {
  return write_atomic(path, [&](int fd, const fs::path& tmp) { return write_all(fd, bytes, tmp); });
}

Result<void> write_atomic(const fs::path& path, const FillAt& fill) {
  // The guard comes first, so a refusal leaves neither new folders nor a temporary file behind.
  BOOST_OUTCOME_TRY(bring::keep::check(path));
  BOOST_OUTCOME_TRY(fs::path parent, parent_of(path));
  BOOST_OUTCOME_TRY(auto made, make_folders(parent));
  BOOST_OUTCOME_TRY(const fs::path tmp, temp_beside(path));
  BOOST_OUTCOME_TRY(fill_and_rename(tmp, path, [&](int fd) { return fill(fd, tmp); }));
  if (auto synced = sync_dir(parent); !synced)
    spdlog::warn("couldn't sync {}: {}", parent.string(), synced.error().to_string());
  sync_made(made);
  return success();
}

// Each file gets its own temporary file, so a name listed twice ends with the bytes of its last
// entry. The renames go one by one: a reader may see some files new and others still old.
Result<void> write_atomic_all(const fs::path& folder, std::span<const Named> files) {
  std::vector<fs::path> targets;
  // Every target passes the guard before the first folder or file is made, so one refusal stops
  // the whole group.
  for (const Named& f : files) {
    targets.push_back(folder / f.name);
    BOOST_OUTCOME_TRY(bring::keep::check(targets.back()));
  }
  BOOST_OUTCOME_TRY(auto made, make_folders(folder));
  struct Temp {
    fs::path path;
    Fd fd;
  };
  std::vector<Temp> temps;
  auto written = [&]() -> Result<void> {
    for (std::size_t i = 0; i < files.size(); ++i) {
      BOOST_OUTCOME_TRY(fs::path tmp, temp_beside(targets[i]));
      int raw = open_retrying(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (raw < 0) return IoError::from_errno(errno, "couldn't create " + tmp.string());
      temps.push_back({std::move(tmp), Fd(raw)});
      BOOST_OUTCOME_TRY(write_all(temps.back().fd.get(), files[i].bytes, temps.back().path));
    }
    // Writing every file back first lets the first flush commit the others' blocks with its own.
    for (const Temp& t : temps) ::sync_file_range(t.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // Nothing is renamed until all the files are flushed and closed, so a full disk shows itself
    // while every old file is still in place.
    for (Temp& t : temps) {
      BOOST_OUTCOME_TRY(sync(t.fd.get()));
      BOOST_OUTCOME_TRY(close_checked(t.fd));
    }
    for (std::size_t i = 0; i < temps.size(); ++i) {
      if (::rename(temps[i].path.c_str(), targets[i].c_str()) != 0)
        return IoError::from_errno(errno, "couldn't move " + temps[i].path.string() + " to " + targets[i].string());
      // An empty path marks a temporary file that has become its target; the clean-up below
      // removes only those whose path is still set.
      temps[i].path.clear();
    }
    return success();
  }();
  for (const Temp& t : temps)
    if (!t.path.empty()) ::unlink(t.path.c_str());
  BOOST_OUTCOME_TRY(std::move(written));
  if (auto synced = sync_dir(folder); !synced)
    spdlog::warn("couldn't sync {}: {}", folder.string(), synced.error().to_string());
  sync_made(made);
  return success();
}

// A file that can't be opened or read counts as not matching, so callers treat it like a damaged
// one. The hash is compared as exact text, so the case of its digits matters.
bool same_bytes(const fs::path& path, std::string_view expected) {
  int raw = open_retrying(path, O_RDONLY);
  if (raw < 0) return false;
  Fd fd(raw);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Hashing while reading keeps one piece in memory, however large the file.
  std::vector<std::byte> buf(std::size_t{1} << 20);
  quorvella_base::Blake3 hasher;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    hasher.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hex() == expected;
}

Result<void> write_unless_good(const fs::path& path, std::span<const std::byte> bytes, std::string_view expected,
                               GoodTest good) {
  struct stat st {};
  // Any failure of stat, not just a missing file, leads to a write, and the write then reports
  // what is wrong.
  if (::stat(path.c_str(), &st) != 0) return write_atomic(path, bytes);
  if (good(path, expected)) {
    touch(path);
    return success();
  }
  spdlog::warn("{} was damaged; writing it again", path.string());
  return write_atomic(path, bytes);
}

Result<void> ensure_bytes(const fs::path& path, std::span<const std::byte> bytes) {
  return write_unless_good(path, bytes, hash(bytes));
}

void touch(const fs::path& path) {
  int raw = open_retrying(path, O_RDONLY);
  if (raw < 0) {
    spdlog::warn("couldn't refresh {}: {}", path.string(), IoError::from_errno(errno).to_string());
    return;
  }
  Fd fd(raw);
  // The first entry is the access time, which stays as it was; only the second, the modification
  // time, is set.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0)
    spdlog::warn("couldn't refresh {}: {}", path.string(), IoError::from_errno(errno).to_string());
}

}  // namespace quorvella_core::store
