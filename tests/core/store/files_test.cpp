/*
 * Checks that files appear under their final names whole or not at all, and that good files are
 * kept and damaged ones replaced. The write tests look at the folder after success, a failed
 * rename, a refused folder and a killed process, reading leftovers by their temporary names. Two
 * of them fork a child, since dropping root and being killed can't happen in the test process
 * itself. Captured log lines stand in for results the calls don't return.
 */
#include "core/store/files.hpp"

#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bring/keep.hpp"
#include "core/store/hash.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/no_random.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quorvella_core::store;
using quorvella_test::as_bytes;
using quorvella_test::names_in;
using quorvella_test::read_file;

// Looks at the names directly in the folder, not in its subfolders.
bool has_temp(const fs::path& dir) {
  for (const auto& name : names_in(dir))
    if (name.find(".tmp-") != std::string::npos) return true;
  return false;
}

// Puts both times far in the past (the year 2001), so a later refresh shows as a greater second
// without any waiting.
void age(const fs::path& path) {
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST(WriteAtomic, MakesTheFoldersAndReplacesTheFileWhole) {
  quorvella_test::TempDir dir;
  const fs::path target = dir / "film" / "variants" / "abc" / "512.jpg";
  ASSERT_TRUE(store::write_atomic(target, as_bytes("first")));
  ASSERT_TRUE(store::write_atomic(target, as_bytes("second")));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"512.jpg"});
  // The mode must be that of a plainly created file, not a private one: with a umask of 022 it is
  // 0644. The umask can only be read by setting it, so the lambda sets 0 and puts the old one
  // back.
  EXPECT_EQ(stat_of(target).st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(WriteAtomic, EveryFolderItMadeIsSyncedInItsParent) {
  // A folder its user may enter and write but not read can't be opened to sync: the one warning
  // shows that the folder made inside it was synced there. Root reads anything, so the child
  // runs as a user of its own.
  quorvella_test::TempDir dir;
  const uid_t alone = 54321;
  // Giving the folder away needs root, so the test stops here when run as another user. The child
  // needs to own it to make a folder inside.
  ASSERT_EQ(::chown(dir.path().c_str(), alone, alone), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    quorvella_test::LogCapture log;
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setresgid(alone, alone, alone) != 0 || setresuid(alone, alone, alone) != 0) _exit(9);
    const fs::path closed = dir / "closed";
    // Mode 0300 lets the owner enter and write but not read, so opening the folder for a sync is
    // refused.
    if (::mkdir(closed.c_str(), 0300) != 0) _exit(8);
    if (!store::write_atomic(closed / "made" / "deeper" / "x.txt", as_bytes("x"))) _exit(2);
    const auto lines = log.lines();
    // The write itself succeeds, as a failed folder sync is only a warning. "made" and "deeper"
    // can be read and add no line. The exit code names the step that failed: 9 the ids, 8 the
    // folder, 2 the write, 3 the log. _exit skips the destructors, so the child doesn't remove the
    // parent's folder.
    _exit(lines.size() == 1 && lines[0].starts_with("warning: couldn't sync " + closed.string() + ":") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WriteAtomic, FailuresLeaveNoTemporaryFileAndTheOldContent) {
  quorvella_test::TempDir dir;
  // A folder in the target's place: the rename fails after the temporary file was written.
  const fs::path target = dir / "film" / "images" / "x.png";
  // A file can't be renamed over a folder. The folder inside shows afterwards that the target
  // wasn't cleared to make room.
  fs::create_directories(target / "inside");
  auto r = store::write_atomic(target, as_bytes("new"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io()) << r.error().to_string();
  EXPECT_FALSE(has_temp(target.parent_path()));
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  // A bare name has no parent path, which is refused with a text of its own, not a system error.
  auto no_parent = store::write_atomic("x.png", as_bytes("new"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(*no_parent.error().text(), "no parent dir");
}

// While the system gives no random bytes for the temporary file's name, the write fails at once
// instead of asking for ever. The child runs with getrandom answering EIO.
TEST(WriteAtomic, FailsWhileNoRandomBytesCome) {
  quorvella_test::TempDir dir;
  const fs::path target = dir / "x.txt";
  const std::optional<int> code = quorvella_test::without_random_bytes([&] {
    auto r = store::write_atomic(target, as_bytes("new"));
    // The folder must be empty too: the failure comes before a temporary file exists.
    return r ? 1 : r.error().io() && r.error().io()->os_code == EIO && names_in(dir.path()).empty() ? 0 : 2;
  });
  ASSERT_TRUE(code) << "the write was still waiting for random bytes after 5 s";
  EXPECT_EQ(*code, 0) << "1: it wrote; 2: another error or a file left; 3: no filter";
}

TEST(WriteAtomic, AKeptFolderIsNotWritten) {
  quorvella_test::TempDir dir;
  fs::create_directories(dir / "old");
  quorvella_core::bring::keep::add(dir / "old");
  quorvella_test::LogCapture log;
  // The target lies two levels below the kept folder, so the refusal has to cover what is beneath
  // it and come before "images" is made.
  auto r = store::write_atomic(dir / "old" / "images" / "x.png", as_bytes("new"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io());
  EXPECT_EQ(r.error().io()->os_code, EACCES);
  EXPECT_EQ(r.error().io()->message, "that folder is kept as it was");
  EXPECT_TRUE(names_in(dir / "old").empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(WriteAtomicAll, WritesEveryFileOrLeavesWhatWasRenamedAndNoTemporaryFile) {
  quorvella_test::TempDir dir;
  const fs::path folder = dir / "film" / "variants" / "abc";
  const std::string big(300000, 'b');
  // One large file, one small and one empty: an empty file must be written as well, not skipped.
  const store::Named three[] = {{"2048.jpg", as_bytes(big)}, {"1024.jpg", as_bytes("middle")}, {"128.jpg", as_bytes("")}};
  ASSERT_TRUE(store::write_atomic_all(folder, three));
  EXPECT_EQ(read_file(folder / "2048.jpg"), big);
  EXPECT_EQ(read_file(folder / "1024.jpg"), "middle");
  EXPECT_EQ(read_file(folder / "128.jpg"), "");
  EXPECT_EQ(names_in(folder).size(), 3u);

  // The second target is a folder: the first file is replaced whole, the rest untouched.
  fs::create_directories(folder / "512.jpg" / "inside");
  // The order decides the outcome. The first file is renamed before the second fails, and that
  // rename isn't undone; the third keeps its old empty content.
  const store::Named again[] = {{"1024.jpg", as_bytes("new")}, {"512.jpg", as_bytes("x")}, {"128.jpg", as_bytes("y")}};
  auto r = store::write_atomic_all(folder, again);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io()) << r.error().to_string();
  EXPECT_FALSE(has_temp(folder));
  EXPECT_EQ(read_file(folder / "1024.jpg"), "new");
  EXPECT_EQ(read_file(folder / "128.jpg"), "");
  EXPECT_TRUE(fs::is_directory(folder / "512.jpg" / "inside"));

  // A kept folder refuses before anything is written.
  fs::create_directories(dir / "old");
  quorvella_core::bring::keep::add(dir / "old");
  quorvella_test::LogCapture log;
  auto kept = store::write_atomic_all(dir / "old" / "variants" / "abc", three);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().io()->os_code, EACCES);
  EXPECT_TRUE(names_in(dir / "old").empty());
}

// A writer killed at any moment leaves the old file or the new one under the final name.
TEST(WriteAtomic, AKilledWriterNeverLeavesATornFile) {
  quorvella_test::TempDir dir;
  const fs::path target = dir / "images" / "x.bin";
  // Each content is one letter repeated for 1 MiB, so a short file or a mix of the two equals
  // neither.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_TRUE(store::write_atomic(target, as_bytes(a)));
  // The kill comes after 20 ms in the first round and 7 ms later in each next one, up to 69 ms, to
  // hit the writer at different points.
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // Writes b first, then a, and so on until killed. A failed write exits with 2, which the
        // parent tells apart from the signal.
        if (!store::write_atomic(target, as_bytes(i % 2 ? a : b))) ::_exit(2);
      }
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    std::string now = read_file(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // What the killed writers left is only temporary files, by name.
  for (const auto& name : names_in(target.parent_path())) {
    if (name != "x.bin") {
      // The prefix ".x.bin.tmp-" has 11 characters and the random part 32.
      EXPECT_TRUE(name.starts_with(".x.bin.tmp-") && name.size() == 11 + 32) << name;
    }
  }
}

TEST(WriteUnlessGood, AGoodFileIsOnlyTouchedAndABadOneRewritten) {
  quorvella_test::TempDir dir;
  const fs::path target = dir / "files" / "doc.txt";
  ASSERT_TRUE(store::ensure_bytes(target, as_bytes("hello")));
  age(target);
  const auto before = stat_of(target);
  quorvella_test::LogCapture log;
  ASSERT_TRUE(store::ensure_bytes(target, as_bytes("hello")));
  const auto after = stat_of(target);
  // A rewrite would rename a new file into place and change the inode, so the same inode means
  // that only the times moved.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a good file is not written again";
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_TRUE(log.lines().empty());

  // The damaged text has the same length as the good one, so a check of the size alone would miss
  // it.
  quorvella_test::write_file(target, "hellO");
  ASSERT_TRUE(store::write_unless_good(target, as_bytes("hello"), store::hash(std::string_view("hello"))));
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(log.count(target.string() + " was damaged; writing it again"), 1);
}

TEST(SameBytes, HashesFilesLargerThanOnePiece) {
  quorvella_test::TempDir dir;
  // Three bytes over 5 MiB leave a short last piece for any even piece size. The single x in the
  // middle makes the order of the bytes count in the hash.
  std::string big((std::size_t{5} << 20) + 3, 'q');
  big[big.size() / 2] = 'x';
  quorvella_test::write_file(dir / "big", big);
  EXPECT_TRUE(store::same_bytes(dir / "big", store::hash(big)));
  EXPECT_FALSE(store::same_bytes(dir / "big", store::hash(std::string_view("other"))));
  // A file that can't be read counts as different, not as an error.
  EXPECT_FALSE(store::same_bytes(dir / "missing", store::hash(big)));
}

TEST(Touch, AMissingFileIsLoggedNotFailed) {
  quorvella_test::TempDir dir;
  quorvella_test::LogCapture log;
  store::touch(dir / "missing");
  ASSERT_EQ(log.lines().size(), 1u);
  // The system's own reason follows the colon and is left open here.
  EXPECT_NE(log.lines()[0].find("couldn't refresh " + (dir / "missing").string() + ": "), std::string::npos);
}

}  // namespace
