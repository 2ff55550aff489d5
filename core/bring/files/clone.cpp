#include "core/bring/files/clone.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/common/fsync.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::bring::files {

namespace fs = std::filesystem;

namespace {

// Renames wait in a landing for at most this many copies, so few temporary files stand at once.
constexpr std::size_t landing_batch = 256;

// How often, and how far apart, a pass with a since-time is tried before its failure stands.
constexpr int catch_up_tries = 3;
constexpr std::chrono::milliseconds catch_up_pause{1000};

Error io(int code, const std::string& what) { return Error(quorvella_base::IoError::from_errno(code, what)); }

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, so a failing close is seen.
  int close() {
    const int r = ::close(fd);
    fd = -1;
    return r;
  }
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

locks::Locked<std::function<int(const fs::path&)>> OPEN;

// A source file opened for reading.
int open_source(const fs::path& path) {
  std::function<int(const fs::path&)> hook;
  if (auto h = OPEN.locked(); *h) hook = *h;
  if (!hook) return open_retry(path.c_str(), O_RDONLY);
  int fd;
  do {
    fd = hook(path);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether a failure to open or list a source says it can't be read at all (no right to, gone, not
// what it was), so leaving it out is all a later pass could do too. Anything else (no descriptor
// or memory free, a failing disk) may pass, and the pass fails so that it is tried again.
bool unreadable(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
      return true;
    default:
      return false;
  }
}

// Source files already named in the log as left out: once each, however many passes meet them.
locks::Locked<std::unordered_set<std::string>> LEFT_OUT;

void left_out(const fs::path& from, int code) {
  if (!LEFT_OUT.locked()->insert(from.native()).second) return;
  spdlog::warn("bring in: a file that can't be read is left out (from={}, error={})", from.string(),
               std::error_code(code, std::generic_category()).message());
}

bool reserved(const fs::path& name) { return name.native().starts_with(temp_prefix); }

// Whether `path` lies inside `folder` (or is it), part by part.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the trailing separator's empty part
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// The bytes of `in` into `out` from their current offsets: a clone where the volume can, else
// the kernel's copy, else reads and writes.
Result<void> copy_bytes(int in, int out, const fs::path& from) {
  if (::ioctl(out, FICLONE, in) == 0) return success();
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return success();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return io(errno, "couldn't copy " + from.string());
  }
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return success();
    if (n < 0) {
      if (errno == EINTR) continue;
      return io(errno, "couldn't read " + from.string());
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return io(errno, "couldn't copy " + from.string());
      }
      done += w;
    }
  }
}

// Whether a file in `folder` can be a clone of another: two probe files under reserved names.
bool clones_in(const fs::path& folder) {
  const fs::path a = folder / (std::string(temp_prefix) + "probe-a");
  const fs::path b = folder / (std::string(temp_prefix) + "probe-b");
  bool ok = false;
  {
    Fd fa(open_retry(a.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    Fd fb(open_retry(b.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (fa.fd >= 0 && fb.fd >= 0 && ::write(fa.fd, "x", 1) == 1) ok = ::ioctl(fb.fd, FICLONE, fa.fd) == 0;
  }
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return ok;
}

Stamp mtime_of(const struct stat& st) { return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// What to do with a source file that can't be opened for reading.
enum class Unreadable { fails, skipped };

bool same_file(const struct stat& st, const Onto& onto) {
  return st.st_dev == onto.dev && st.st_ino == onto.ino && mtime_of(st) == onto.mtime;
}

void drop(const fs::path& temp) { ::unlink(temp.c_str()); }

// Renames `temp` onto `target` where nothing is: a file that took the name meanwhile stays.
Result<bool> land_new(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    drop(temp);
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) return io(errno, "couldn't rename onto " + target.string());
  // A volume without that rename: a link is never made over a file either.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) return io(errno, "couldn't link onto " + target.string());
    drop(temp);
    return false;
  }
  drop(temp);
  return true;
}

// Renames `temp` onto `target` only while `target` is the file `onto` names. The two are swapped
// in one step; when what came out isn't that file, the film wrote the name after the copy was
// chosen, and its file goes back (again, should it write once more meanwhile).
Result<bool> land_over(const fs::path& temp, const fs::path& target, const Onto& onto) {
  struct stat ours {};
  if (::lstat(temp.c_str(), &ours) != 0) return io(errno, "couldn't read " + temp.string());
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return land_new(temp, target);  // removed meanwhile
    if (errno != EINVAL && errno != ENOSYS) return io(errno, "couldn't rename onto " + target.string());
    // A volume without the swap: the name is looked at once more, just before the rename.
    struct stat now {};
    if (::lstat(target.c_str(), &now) == 0 && !same_file(now, onto)) {
      drop(temp);
      return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return io(errno, "couldn't rename onto " + target.string());
    return true;
  }
  std::vector<ino_t> put_back;
  for (bool first = true;; first = false) {
    struct stat out {};
    if (::lstat(temp.c_str(), &out) != 0) return io(errno, "couldn't read " + temp.string());
    if (first && same_file(out, onto)) {
      drop(temp);
      return true;
    }
    if (out.st_ino == ours.st_ino || std::find(put_back.begin(), put_back.end(), out.st_ino) != put_back.end()) {
      drop(temp);  // our copy, or a file of the film's that a later one of its own replaced
      return false;
    }
    put_back.push_back(out.st_ino);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return io(errno, "couldn't put back " + target.string());
  }
}

// Renames a finished copy onto its name as `onto` allows; answers whether it took the name.
Result<bool> land_onto(const fs::path& temp, const fs::path& target, const Onto& onto) {
  switch (onto.kind) {
    case Onto::Kind::nothing:
      return land_new(temp, target);
    case Onto::Kind::file:
      return land_over(temp, target, onto);
    case Onto::Kind::anything:
      break;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return io(errno, "couldn't rename onto " + target.string());
  return true;
}

Result<bool> copy_file(const fs::path& from, const fs::path& to, const struct stat& meta, std::optional<Stamp> since,
                       Landing* landing, Unreadable unreadable);

}  // namespace

Stamp stamp_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Stamp{ts.tv_sec, ts.tv_nsec};
}

Result<fs::path> new_folder(const fs::path& parent, std::string_view name) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return io(ec.value(), "couldn't make " + parent.string());
  const std::string base = name.empty() || name.find('/') != std::string_view::npos || name.starts_with('.')
                               ? std::string("project")
                               : std::string(name);
  for (std::uint32_t n = 1;; ++n) {
    const fs::path candidate = parent / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return io(errno, "couldn't make " + candidate.string());
  }
}

std::uint64_t size_of(const fs::path& path, std::unordered_set<std::string>& seen) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec || !seen.insert(resolved.native()).second) return 0;
  std::uint64_t total = 0;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    total += S_ISDIR(st.st_mode) ? size_of(it->path(), seen) : static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

Room room(const fs::path& old_dir, const fs::path& new_dir) {
  Room out;
  struct statfs sf {};
  if (::statfs(new_dir.c_str(), &sf) == 0) {
    out.free = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
  } else {
    out.free = UINT64_MAX;
  }
  struct stat o {
  }, n{};
  if (::stat(old_dir.c_str(), &o) == 0 && ::stat(new_dir.c_str(), &n) == 0 && o.st_dev == n.st_dev &&
      clones_in(new_dir)) {
    return out;
  }
  std::unordered_set<std::string> seen;
  out.need = size_of(old_dir, seen);
  return out;
}

namespace {

// One pass below `root`; `copied` counts the files that took their names.
struct Walk {
  const fs::path& root;
  std::optional<Stamp> since;
  std::vector<fs::path>& chain;
  std::int64_t& copied;
};

Result<void> walk_folder(const Walk& w, const fs::path& from, const fs::path& to);

// The entries of the folder `from`, listed by `it`, into `to`; copies wait in `landing`.
Result<void> walk_entries(const Walk& w, const fs::path& from, fs::directory_iterator& it, const fs::path& to,
                          Landing& landing) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& source = it->path();
    const fs::path name = source.filename();
    if (reserved(name)) continue;
    const fs::path target = to / name;
    struct stat meta {};
    if (::lstat(source.c_str(), &meta) != 0) continue;
    if (S_ISLNK(meta.st_mode)) {
      std::error_code lec;
      const fs::path led = fs::canonical(source, lec);
      const bool read = ::stat(source.c_str(), &meta) == 0 && !lec;
      if (!read || !(S_ISREG(meta.st_mode) || (S_ISDIR(meta.st_mode) && inside(led, w.root)))) {
        spdlog::warn("bring in: a link that leads outside the project's folder is left out");
        continue;
      }
    }
    if (S_ISDIR(meta.st_mode)) {
      BOOST_OUTCOME_TRY(walk_folder(w, source, target));
    } else if (S_ISREG(meta.st_mode)) {
      BOOST_OUTCOME_TRY(copy_file(source, target, meta, w.since, &landing, Unreadable::skipped));
      if (landing.size() >= landing_batch) {
        BOOST_OUTCOME_TRY(auto n, landing.land());
        w.copied += n;
      }
    }
  }
  // A listing that can't go on because the folder is gone or shut leaves the rest out, as a
  // folder that can't be listed at all; another failure is the pass's.
  if (ec && !unreadable(ec.value())) return io(ec.value(), "couldn't list " + from.string());
  return success();
}

Result<void> walk_folder(const Walk& w, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(from, ec);
  if (ec || std::find(w.chain.begin(), w.chain.end(), resolved) != w.chain.end()) return success();
  // A folder that can't be listed counts as empty: failing here would fail every try of the
  // move-in, and the old folder, kept as it is, still holds what was left out. A failure that
  // may pass fails the pass instead, which is tried again.
  fs::directory_iterator it(from, ec);
  if (ec) {
    if (unreadable(ec.value())) return success();
    return io(ec.value(), "couldn't list " + from.string());
  }
  fs::create_directories(to, ec);
  if (ec) return io(ec.value(), "couldn't make " + to.string());
  w.chain.push_back(resolved);
  struct Pop {
    std::vector<fs::path>& c;
    ~Pop() { c.pop_back(); }
  } pop{w.chain};

  Landing landing(to);
  auto walked = walk_entries(w, from, it, to, landing);
  // What was copied before an error takes its name too: a pass after the switch never runs
  // again, and a copy left under its temporary name would never reach the film.
  auto landed = landing.land();
  if (landed) w.copied += landed.value();
  if (!walked) return walked.error();
  if (!landed) return landed.error();
  return success();
}

}  // namespace

Result<std::int64_t> clone_tree(const fs::path& from, const fs::path& to, std::optional<Stamp> since) {
  std::error_code ec;
  fs::path root = fs::canonical(from, ec);
  if (ec) root = from;
  // The move-in runs the pass after the switch once and never again: a failure that may pass
  // (no descriptor free for a moment) would leave the rest of it out for good, so that pass
  // tries again itself. Its earlier tries' copies are the same as their sources by then.
  const int tries = since ? catch_up_tries : 1;
  std::int64_t copied = 0;
  for (int attempt = 1;; ++attempt) {
    std::vector<fs::path> chain;
    auto walked = walk_folder(Walk{root, since, chain, copied}, from, to);
    if (walked) return copied;
    if (attempt >= tries) return walked.error();
    spdlog::warn("bring in: {}; copying again", walked.error().to_string());
    std::this_thread::sleep_for(catch_up_pause);
  }
}

Result<std::int64_t> clone_in(const fs::path& root, const fs::path& from, const fs::path& to,
                              std::optional<Stamp> since, std::vector<fs::path>& chain) {
  std::int64_t copied = 0;
  BOOST_OUTCOME_TRY(walk_folder(Walk{root, since, chain, copied}, from, to));
  return copied;
}

Result<std::int64_t> Landing::land() {
  if (pending_.empty()) return 0;
  {
    Fd dir(open_retry(folder_.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.fd < 0) return io(errno, "couldn't open " + folder_.string());
    // One flush of the volume writes every copy waiting here, before any takes its name.
    if (::syncfs(dir.fd) != 0) return io(errno, "couldn't flush " + folder_.string());
  }
  std::int64_t landed = 0;
  std::size_t done = 0;
  Result<void> failed = success();
  for (; done < pending_.size(); ++done) {
    const Pending& p = pending_[done];
    auto took = land_onto(p.temp, p.target, p.onto);
    if (!took) {
      failed = took.error();
      break;
    }
    if (took.value()) ++landed;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  BOOST_OUTCOME_TRY(failed);
  BOOST_OUTCOME_TRY(common::sync_dir(folder_));
  return landed;
}

Result<bool> copy_one(const fs::path& from, const fs::path& to, const struct stat& meta, std::optional<Stamp> since,
                      Landing* landing) {
  return copy_file(from, to, meta, since, landing, Unreadable::fails);
}

namespace {

// What stands at `to`, following links, and what a rename onto it may replace.
struct Found {
  bool there = false;
  struct stat st {};
  Onto onto;
};

Found found_at(const fs::path& to, std::optional<Stamp> since) {
  Found f;
  if (!since) {
    f.there = ::stat(to.c_str(), &f.st) == 0;
    return f;
  }
  struct stat own {};
  if (::lstat(to.c_str(), &own) != 0) {
    f.onto.kind = Onto::Kind::nothing;
    return f;
  }
  if (S_ISLNK(own.st_mode)) {
    f.there = ::stat(to.c_str(), &f.st) == 0;
    return f;  // the film writes files, never links: whatever a link is, it is replaced
  }
  f.there = true;
  f.st = own;
  if (S_ISREG(own.st_mode)) f.onto = Onto{Onto::Kind::file, own.st_dev, own.st_ino, mtime_of(own)};
  return f;
}

Result<bool> copy_file(const fs::path& from, const fs::path& to, const struct stat& meta, std::optional<Stamp> since,
                       Landing* landing, Unreadable can_not) {
  const Found have = found_at(to, since);
  if (have.there) {
    const bool same =
        S_ISREG(have.st.st_mode) && have.st.st_size == meta.st_size && mtime_of(have.st) == mtime_of(meta);
    if (same || (since && mtime_of(have.st) >= *since)) return false;
  }
  Fd in(open_source(from));
  if (in.fd < 0) {
    const int code = errno;
    if (can_not == Unreadable::skipped && unreadable(code)) {
      // One file this user can't read mustn't fail every try of the move-in; the old folder,
      // kept as it is, still holds it.
      left_out(from, code);
      return false;
    }
    return io(code, "couldn't open " + from.string());
  }
  const fs::path temp = to.parent_path() / (std::string(temp_prefix) + to.filename().native());
  ::unlink(temp.c_str());
  Fd out(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (out.fd < 0) return io(errno, "couldn't make " + temp.string());
  BOOST_OUTCOME_TRY(copy_bytes(in.fd, out.fd, from));
  if (::fchmod(out.fd, meta.st_mode & 07777) != 0) return io(errno, "couldn't set the mode of " + temp.string());
  const timespec times[2] = {{0, UTIME_OMIT}, meta.st_mtim};
  if (::futimens(out.fd, times) != 0) return io(errno, "couldn't set the time of " + temp.string());
  // A rename of a copy not yet on the disk could leave, after a power loss, a short file under
  // the final name with the source's size and time, which no later pass would copy again.
  if (!landing) {
    BOOST_OUTCOME_TRY(common::sync(out.fd));
  }
  if (out.close() != 0) return io(errno, "couldn't write " + temp.string());
  if (landing) {
    landing->wait(temp, to, have.onto);
    return true;
  }
  BOOST_OUTCOME_TRY(bool took, land_onto(temp, to, have.onto));
  BOOST_OUTCOME_TRY(common::sync_dir(to.parent_path()));
  return took;
}

}  // namespace

Result<bool> place(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return io(ec.value(), "couldn't make " + to.parent_path().string());
  if (::stat(from.c_str(), &st) != 0) return io(errno, "couldn't read " + from.string());
  return copy_one(from, to, st, std::nullopt);
}

void set_open(std::function<int(const fs::path&)> open) { *OPEN.locked() = std::move(open); }

}  // namespace quorvella_core::bring::files
