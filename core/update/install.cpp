/*
 * Installs a new version from an archive in memory beside the running one, then points the link
 * `current` at it. `tree_of` works out the installed tree from the program's path; `install`
 * clears old versions, unpacks into a temporary folder, flushes it, renames it to the version's
 * name and last replaces the link. Each stage is flushed before the next relies on it, so
 * `current` moves only once the new version is on disk. The observer hears of each stage and can
 * stop the install there.
 */
#include "core/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "core/common/fsync.hpp"
#include "core/common/ids.hpp"

namespace quorvella_core::update {

namespace fs = std::filesystem;
using quorvella_base::IoError;

namespace {

Error io(int code, std::string_view what) { return Error(IoError::from_errno(code, what)); }

Error refused(std::string_view why) { return Error::other(fmt::format("the update's archive is refused: {}", why)); }

// A version's folder name: no separators, nothing hidden.
bool plain_name(std::string_view v) {
  // The dot test also turns away `.` and `..`, and keeps a version from looking like an
  // `.incoming-` folder. A NUL would cut the path short in the system calls.
  if (v.empty() || v.front() == '.') return false;
  for (char c : v) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::string random_suffix() {
  std::string id = common::new_id("u");
  return id.substr(2);
}

Result<void> tell(const Observer& observer, Step step) {
  // An error from the observer ends the install at that step; an empty observer counts as success.
  if (observer) return observer(step);
  return success();
}

}  // namespace

std::string_view name(Step step) {
  switch (step) {
    case Step::cleared: return "cleared";
    case Step::unpacked: return "unpacked";
    case Step::flushed: return "flushed";
    case Step::placed: return "placed";
    case Step::linked: return "linked";
    case Step::swapped: return "swapped";
    case Step::synced: return "synced";
  }
  return "?";
}

Result<Tree> tree_of(const fs::path& program) {
  // The layout is root/versions/version/program: `/opt/q/versions/1.2.0/quorvella` gives the root
  // `/opt/q` and the running version `1.2.0`. A path that goes through `current` doesn't fit it
  // and is refused, so the caller passes the resolved one.
  const fs::path folder = program.parent_path();
  const fs::path versions = folder.parent_path();
  const fs::path root = versions.parent_path();
  std::error_code ec;
  if (versions.filename() != "versions" || !fs::is_symlink(root / "current", ec) ||
      !plain_name(folder.filename().string())) {
    return Error::other(fmt::format(
        "this copy of Quorvella can't update itself: {} isn't in an installed tree (lay one with cmake --install)",
        program.string()));
  }
  return Tree{root, folder.filename().string()};
}

// Goes through the link, so after a swap the same path starts the new version.
fs::path entry(const Tree& tree) { return tree.root / "current" / "quorvella"; }

// `into` must exist already. A failure leaves what was written so far, and the caller removes it.
Result<void> unpack(std::span<const std::byte> bytes, std::string_view version, const fs::path& into) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Error::other("couldn't start reading the update's archive");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "it doesn't read");
  }
  // With version `1.2.0`, `./1.2.0/a/b` is cut down to `a/b`, and a bare `1.2.0` becomes `1.2.0/`,
  // the top folder itself, with nothing left over. The closing slash keeps `1.2.01/a` from
  // matching.
  const std::string top = std::string(version) + "/";
  bool program = false;
  std::vector<char> buffer;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "it doesn't read");
    // libarchive also reads a tar with no compression, whatever filters were enabled, so the gzip
    // layer is checked for by itself.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return refused("it isn't a gzip tar");
    const char* raw = archive_entry_pathname(e);
    std::string path = raw ? raw : "";
    if (path.starts_with("./")) path.erase(0, 2);
    if (path.empty() || path.front() == '/') return refused(fmt::format("it names {}", raw ? raw : "nothing"));
    if (path + "/" == top) path = top;
    if (!path.starts_with(top)) return refused(fmt::format("{} is outside its folder {}", path, version));
    std::string rel = path.substr(top.size());
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const fs::path relp(rel);
    for (const auto& part : relp) {
      if (part == ".." || part == "." || (part.empty() && !rel.empty())) return refused(fmt::format("it names {}", path));
    }
    // A hard link may be listed as a regular file, which the type test below would let through; a
    // symbolic link fails that test.
    if (archive_entry_hardlink(e) != nullptr) return refused(fmt::format("{} is a link", path));
    const mode_t type = archive_entry_filetype(e);
    // The mask keeps the setuid, setgid and sticky bits, so a mode such as 04755 differs from 0755
    // and is refused.
    const mode_t perm = archive_entry_perm(e) & 07777;
    const fs::path target = rel.empty() ? into : into / relp;
    if (type == AE_IFDIR) {
      if (perm != 0755) return refused(fmt::format("{} has mode {:04o}", path, perm));
      if (rel.empty()) continue;
      // The folder may be there already, made for a file that came before it in the archive.
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return io(errno, "couldn't make " + target.string());
      continue;
    }
    if (type != AE_IFREG) return refused(fmt::format("{} is neither a file nor a folder", path));
    if (perm != 0755 && perm != 0644) return refused(fmt::format("{} has mode {:04o}", path, perm));
    if (rel.empty()) return refused(fmt::format("it names {}", path));
    if (rel == "quorvella" && perm == 0755) program = true;
    // Its folder may come later in the archive, or not at all.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io(ec.value(), "couldn't make " + target.parent_path().string());
    // `O_EXCL` makes a file listed twice an error instead of letting the second replace the first.
    quorvella_base::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) return io(errno, "couldn't write " + target.string());
    // The umask must not change what the archive says.
    if (::fchmod(fd.get(), perm) != 0) return io(errno, "couldn't set the mode of " + target.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks are written one after another at the file's own position, so each must start where
    // the last ended: after 10240 bytes the next offset has to be 10240. A gap would shift
    // everything behind it.
    la_int64_t written = 0;
    for (;;) {
      const int d = archive_read_data_block(a.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "it is cut short");
      if (offset != written) return refused(fmt::format("{} has holes", path));
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      while (left > 0) {
        // `write` may take fewer bytes than asked, so it goes on from where it stopped, and starts
        // again after a signal.
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return io(errno, "couldn't write " + target.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      written += static_cast<la_int64_t>(size);
    }
    BOOST_OUTCOME_TRY(common::sync(fd.get()));
    if (::close(fd.release()) != 0) return io(errno, "couldn't write " + target.string());
  }
  if (!program) return refused("it holds no program named quorvella");
  return success();
}

namespace {

// Every folder below `top` (and `top`), deepest first, so each rename inside is durable.
Result<void> sync_tree(const fs::path& top) {
  // The walk lists a folder before what is inside it, so going backwards gives `a/b`, then `a`,
  // then `top`. The files' contents were flushed while unpacking; this flushes the folders'
  // entries.
  std::vector<fs::path> folders{top};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  if (ec) return io(ec.value(), "couldn't list " + top.string());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    BOOST_OUTCOME_TRY(common::sync_dir(*f));
  }
  return success();
}

// Leftovers of an interrupted install, and every version but the one `current` names and the
// running one.
Result<void> clear(const Tree& tree) {
  std::error_code ec;
  const fs::path versions = tree.root / "versions";
  const fs::path current = fs::read_symlink(tree.root / "current", ec);
  if (ec) return io(ec.value(), "couldn't read " + (tree.root / "current").string());
  // The link's target ends in the version, so `versions/1.2.0` keeps `1.2.0`. If the link can't be
  // read, nothing has been removed yet.
  const std::string kept = current.filename().string();
  // Paths are gathered first and removed afterwards, so no folder changes while it is being
  // listed.
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // The two differ when an earlier install moved `current` while the old program went on
    // running; both folders stay.
    if (n != kept && n != tree.running) gone.push_back(it->path());
  }
  if (ec) return io(ec.value(), "couldn't list " + versions.string());
  for (fs::directory_iterator it(tree.root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".current-")) gone.push_back(it->path());
  }
  if (ec) return io(ec.value(), "couldn't list " + tree.root.string());
  for (const fs::path& p : gone) {
    fs::remove_all(p, ec);
    if (ec) return io(ec.value(), "couldn't remove " + p.string());
  }
  return success();
}

}  // namespace

Result<void> install(const Tree& tree, std::span<const std::byte> archive, std::string_view version,
                     const Observer& observer) {
  // Checked before clearing, so a bad version name changes nothing on disk.
  if (!plain_name(version)) return refused(fmt::format("{} can't name a folder", version));
  const fs::path versions = tree.root / "versions";
  BOOST_OUTCOME_TRY(clear(tree));
  BOOST_OUTCOME_TRY(tell(observer, Step::cleared));
  const fs::path placed = versions / std::string(version);
  std::error_code ec;
  // After the clearing, a folder of this name is the one `current` names or the running one.
  if (fs::exists(placed, ec)) return Error::other(fmt::format("version {} is installed already", version));

  // Made inside `versions` so the later rename stays on one file system, and with a dot so it
  // can't be taken for a version.
  const fs::path incoming = versions / (".incoming-" + random_suffix());
  if (::mkdir(incoming.c_str(), 0755) != 0) return io(errno, "couldn't make " + incoming.string());
  // Anything that fails before the rename leaves no half version behind.
  struct Incoming {
    fs::path path;
    bool keep = false;
    ~Incoming() {
      if (keep) return;
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } guard{incoming};
  // The umask may have narrowed what `mkdir` was given: 077 would leave 0700.
  if (::chmod(incoming.c_str(), 0755) != 0) return io(errno, "couldn't set the mode of " + incoming.string());
  BOOST_OUTCOME_TRY(unpack(archive, version, incoming));
  BOOST_OUTCOME_TRY(tell(observer, Step::unpacked));
  // Flushed before the rename, or a power cut could leave the version's name on a folder with
  // parts missing.
  BOOST_OUTCOME_TRY(sync_tree(incoming));
  BOOST_OUTCOME_TRY(tell(observer, Step::flushed));

  if (::rename(incoming.c_str(), placed.c_str()) != 0) return io(errno, "couldn't move the new version into place");
  guard.keep = true;
  // The new name must be on disk before the link refers to it. If a step from here to the swap
  // fails, the folder stays unused until the next install clears it.
  BOOST_OUTCOME_TRY(common::sync_dir(versions));
  BOOST_OUTCOME_TRY(tell(observer, Step::placed));

  // `symlink` can't replace an existing link, so a second one is made and renamed over `current`,
  // which thus names the old version or the new one at every moment. Its target is relative to the
  // root, so the tree can be moved whole.
  const fs::path link = tree.root / (".current-" + random_suffix());
  if (::symlink((fs::path("versions") / std::string(version)).c_str(), link.c_str()) != 0) {
    return io(errno, "couldn't make the link to the new version");
  }
  BOOST_OUTCOME_TRY(tell(observer, Step::linked));
  if (::rename(link.c_str(), (tree.root / "current").c_str()) != 0) {
    // Saved first, as the `unlink` below may change `errno`.
    const int err = errno;
    ::unlink(link.c_str());
    return io(err, "couldn't point current at the new version");
  }
  BOOST_OUTCOME_TRY(tell(observer, Step::swapped));
  // An error from here on is returned although `current` already names the new version.
  BOOST_OUTCOME_TRY(common::sync_dir(tree.root));
  BOOST_OUTCOME_TRY(tell(observer, Step::synced));
  return success();
}

}  // namespace quorvella_core::update
