#include "core/bring/files/clone.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/common/fsync.hpp"

namespace quorvella_core::bring::files {

namespace fs = std::filesystem;

namespace {

// Renames wait in a landing for at most this many copies, so few temporary files stand at once.
constexpr std::size_t landing_batch = 256;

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

Result<std::int64_t> clone_tree(const fs::path& from, const fs::path& to, std::optional<Stamp> since) {
  std::error_code ec;
  fs::path root = fs::canonical(from, ec);
  if (ec) root = from;
  std::vector<fs::path> chain;
  return clone_in(root, from, to, since, chain);
}

Result<std::int64_t> clone_in(const fs::path& root, const fs::path& from, const fs::path& to,
                              std::optional<Stamp> since, std::vector<fs::path>& chain) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(from, ec);
  if (ec || std::find(chain.begin(), chain.end(), resolved) != chain.end()) return 0;
  // A folder that can't be listed counts as empty: failing here would fail every try of the
  // move-in, and the old folder, kept as it is, still holds what was left out.
  fs::directory_iterator it(from, ec);
  if (ec) return 0;
  fs::create_directories(to, ec);
  if (ec) return io(ec.value(), "couldn't make " + to.string());
  chain.push_back(resolved);
  struct Pop {
    std::vector<fs::path>& c;
    ~Pop() { c.pop_back(); }
  } pop{chain};

  Landing landing(to);
  std::int64_t copied = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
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
      if (!read || !(S_ISREG(meta.st_mode) || (S_ISDIR(meta.st_mode) && inside(led, root)))) {
        spdlog::warn("bring in: a link that leads outside the project's folder is left out");
        continue;
      }
    }
    if (S_ISDIR(meta.st_mode)) {
      BOOST_OUTCOME_TRY(auto n, clone_in(root, source, target, since, chain));
      copied += n;
    } else if (S_ISREG(meta.st_mode)) {
      // One file this user can't read mustn't fail every try of the move-in; the old folder,
      // kept as it is, still holds it.
      BOOST_OUTCOME_TRY(bool done, copy_file(source, target, meta, since, &landing, Unreadable::skipped));
      if (done) ++copied;
      if (landing.size() >= landing_batch) {
        BOOST_OUTCOME_TRY(landing.land());
      }
    }
  }
  // A listing that fails part way ends here: what it didn't yield is left out, as with a folder
  // that can't be listed at all.
  BOOST_OUTCOME_TRY(landing.land());
  return copied;
}

Result<void> Landing::land() {
  if (pending_.empty()) return success();
  {
    Fd dir(open_retry(folder_.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.fd < 0) return io(errno, "couldn't open " + folder_.string());
    // One flush of the volume writes every copy waiting here, before any takes its name.
    if (::syncfs(dir.fd) != 0) return io(errno, "couldn't flush " + folder_.string());
  }
  for (const auto& [temp, target] : pending_) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return io(errno, "couldn't rename onto " + target.string());
  }
  pending_.clear();
  return common::sync_dir(folder_);
}

Result<bool> copy_one(const fs::path& from, const fs::path& to, const struct stat& meta, std::optional<Stamp> since,
                      Landing* landing) {
  return copy_file(from, to, meta, since, landing, Unreadable::fails);
}

namespace {

Result<bool> copy_file(const fs::path& from, const fs::path& to, const struct stat& meta, std::optional<Stamp> since,
                       Landing* landing, Unreadable unreadable) {
  struct stat have {};
  if (::stat(to.c_str(), &have) == 0) {
    const bool same = S_ISREG(have.st_mode) && have.st_size == meta.st_size && mtime_of(have) == mtime_of(meta);
    if (same || (since && mtime_of(have) >= *since)) return false;
  }
  Fd in(open_retry(from.c_str(), O_RDONLY));
  if (in.fd < 0) {
    if (unreadable == Unreadable::skipped) return false;
    return io(errno, "couldn't open " + from.string());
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
    landing->wait(temp, to);
    return true;
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) return io(errno, "couldn't rename onto " + to.string());
  BOOST_OUTCOME_TRY(common::sync_dir(to.parent_path()));
  return true;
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

}  // namespace quorvella_core::bring::files
