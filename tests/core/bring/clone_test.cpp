#include "core/bring/files/clone.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/bring/fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::read_file;
using quorvella_test::bring::put;
namespace files = quorvella_core::bring::files;
using files::Stamp;

void set_mtime(const fs::path& p, Stamp t) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.sec), static_cast<long>(t.nsec)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

Stamp mtime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Every path under `dir`, relative, links not followed.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(CloneFolders, NewFolderTakesTheFirstFreeName) {
  quorvella_test::TempDir dir;
  struct Case {
    std::vector<std::string> taken;
    std::string wanted;
    std::string made;
  };
  int index = 0;
  for (const Case& c : {
           Case{{}, "film", "film"},
           Case{{"film", "film-2"}, "film", "film-3"},
           Case{{}, "", "project"},
           Case{{}, "a/b", "project"},
           Case{{"project"}, ".x", "project-2"},
       }) {
    const fs::path parent = dir / ("case" + std::to_string(index++));
    for (const auto& t : c.taken) fs::create_directories(parent / t);
    auto made = files::new_folder(parent, c.wanted);
    ASSERT_TRUE(made) << c.wanted;
    EXPECT_EQ(made.value(), parent / c.made) << c.wanted;
    EXPECT_TRUE(fs::is_directory(made.value()));
    EXPECT_TRUE(fs::is_empty(made.value()));
  }
}

// A copy holds whole files with the source's bytes, mode and time and never a leftover
// temporary file; an unchanged folder copies nothing the second time.
TEST(CloneFolders, CopiesOnceAndLeavesTemporaryNamesOut) {
  quorvella_test::TempDir dir;
  const fs::path old = dir / "old";
  put(old / "a.png", "picture");
  put(old / ".bring-a.png", "torn");
  put(old / "sub" / "deep" / "b.txt", "text");
  fs::permissions(old / "sub" / "deep" / "b.txt", fs::perms::owner_read | fs::perms::group_read);
  set_mtime(old / "a.png", Stamp{1700000000, 123456789});

  auto first = files::clone_tree(old, dir / "new", std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first.value(), 2);
  EXPECT_EQ(tree(dir / "new"), (std::set<std::string>{"a.png", "sub", "sub/deep", "sub/deep/b.txt"}));
  EXPECT_EQ(read_file(dir / "new" / "a.png"), "picture");
  EXPECT_EQ(mtime(dir / "new" / "a.png"), (Stamp{1700000000, 123456789}));
  EXPECT_EQ(fs::status(dir / "new" / "sub" / "deep" / "b.txt").permissions(),
            fs::perms::owner_read | fs::perms::group_read);

  auto again = files::clone_tree(old, dir / "new", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), 0);
}

// Files are told apart by size and time only; with a since-time, what the film wrote in its
// new folder since then stays.
TEST(CloneFolders, SizeTimeAndTheSinceTimeDecideARecopy) {
  quorvella_test::TempDir dir;
  const Stamp t{1700000000, 500};
  struct Case {
    std::string name;
    std::string target;
    Stamp target_time;
    std::optional<Stamp> since;
    bool copied;
  };
  const Stamp source_time{1600000000, 0};
  for (const Case& c : {
           Case{"same", "SOURCE", source_time, std::nullopt, false},  // same size and time: not read
           Case{"other_time", "SOURCE", Stamp{1600000001, 0}, std::nullopt, true},
           Case{"other_size", "old", source_time, std::nullopt, true},
           Case{"written_at_since", "mine!!", t, t, false},
           Case{"written_after", "mine!!", Stamp{t.sec + 5, 0}, t, false},
           Case{"older_than_since", "stale!", Stamp{t.sec, 499}, t, true},
       }) {
    const fs::path old = dir / c.name / "old";
    const fs::path neu = dir / c.name / "new";
    put(old / "f", "source");
    set_mtime(old / "f", source_time);
    put(neu / "f", c.target);
    set_mtime(neu / "f", c.target_time);
    auto n = files::clone_tree(old, neu, c.since);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n.value(), c.copied ? 1 : 0) << c.name;
    EXPECT_EQ(read_file(neu / "f"), c.copied ? "source" : c.target) << c.name;
    EXPECT_EQ(mtime(neu / "f"), c.copied ? source_time : c.target_time) << c.name;
  }
}

TEST(CloneFolders, LinksAreFollowedInsideTheFolderOnly) {
  quorvella_test::TempDir dir;
  const fs::path old = dir / "old";
  put(dir / "elsewhere" / "pic.png", "outside picture");
  put(old / "sub" / "s.txt", "sub");
  fs::create_symlink(dir / "elsewhere" / "pic.png", old / "pic.png");
  fs::create_directory_symlink(dir / "elsewhere", old / "outside_folder");
  fs::create_symlink(dir / "nowhere", old / "broken");
  fs::create_directory_symlink(old, old / "sub" / "loop");
  fs::create_directory_symlink(dir.path(), old / "up");
  fs::create_directory_symlink(old / "sub", old / "twin");

  quorvella_test::LogCapture logs;
  auto n = files::clone_tree(old, dir / "new", std::nullopt);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(tree(dir / "new"), (std::set<std::string>{"pic.png", "sub", "sub/s.txt", "twin", "twin/s.txt"}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "new" / "pic.png")));
  EXPECT_EQ(read_file(dir / "new" / "pic.png"), "outside picture");
  // The outside folder and the broken link; the loops are outside the root too ("up") or on
  // the chain ("sub/loop", "twin/loop").
  EXPECT_GE(logs.count("bring in: a link that leads outside the project's folder is left out"), 2);
}

TEST(CloneFolders, AMissingSourceMakesNothing) {
  quorvella_test::TempDir dir;
  auto n = files::clone_tree(dir / "gone", dir / "new", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(n.value(), 0);
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A folder or a file this user can't read is left out, so the move-in still ends; the old
// folder, kept as it is, holds them.
TEST(CloneFolders, WhatCantBeReadIsLeftOut) {
  quorvella_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path old = dir / "old";
  put(old / "a.png", "A");
  put(old / "shut" / "b.png", "B");
  put(old / "open" / "c.png", "C");
  put(old / "open" / "locked.png", "L");
  ::chmod((old / "shut").c_str(), 0);
  ::chmod((old / "open" / "locked.png").c_str(), 0);
  // Root reads any folder, so the copy runs as another user in a child of this (one-threaded)
  // test; its exit code is the count copied, or 100 for an error.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(101);
    auto n = files::clone_tree(old, dir / "new", std::nullopt);
    ::_exit(n ? static_cast<int>(n.value()) : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((old / "shut").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(tree(dir / "new"), (std::set<std::string>{"a.png", "open", "open/c.png"}));
}

// Source files opened through `open`, for the test's life.
struct Opens {
  explicit Opens(std::function<int(const fs::path&)> open) { files::set_open(std::move(open)); }
  ~Opens() { files::set_open(nullptr); }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;
};

int real_open(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

// Names under `dir` that are copies still under their temporary names.
std::vector<std::string> torn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".bring-")) out.push_back(e.path().string());
  }
  return out;
}

// The film writes into its new folder while a pass after the switch copies the same names,
// between the pass's look at a name and its copy's rename: a new file renamed onto the name (as
// the film writes), or the file rewritten in place. What the film wrote stays; a name the film
// leaves alone gets the old folder's version.
TEST(CloneFolders, APassAfterTheSwitchKeepsWhatTheFilmWritesMeanwhile) {
  quorvella_test::TempDir dir;
  const fs::path old = dir / "old";
  const fs::path neu = dir / "new";
  for (const char* name : {"context.md", "in_place.md", "new.png", "also_new.png", "untouched.png"}) {
    put(old / name, std::string("old ") + name);
    set_mtime(old / name, Stamp{1600000000, 0});
  }
  for (const char* name : {"context.md", "in_place.md", "untouched.png"}) {
    put(neu / name, "stale");
    set_mtime(neu / name, Stamp{1650000000, 0});
  }
  const Stamp since = files::stamp_now();
  auto film_writes = [&](const fs::path& name) {
    if (name == "in_place.md") {
      put(neu / name, "film in_place.md");
      return;
    }
    put(neu / ".film-tmp", "film " + name.string());
    ASSERT_EQ(::rename((neu / ".film-tmp").c_str(), (neu / name).c_str()), 0);
  };
  Opens opens([&](const fs::path& p) {
    if (p.filename() != "untouched.png") film_writes(p.filename());
    return real_open(p);
  });
  auto n = files::clone_tree(old, neu, since);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 1);
  for (const char* name : {"context.md", "in_place.md", "new.png", "also_new.png"}) {
    EXPECT_EQ(read_file(neu / name), std::string("film ") + name) << name;
  }
  EXPECT_EQ(read_file(neu / "untouched.png"), "old untouched.png");
  EXPECT_EQ(torn(neu), std::vector<std::string>{});
}

// A walk that fails part way (here at the last file it opens, wherever the listing puts it: a
// folder stands where its copy would be written) leaves every file it copied before under its own
// name, in its folder and the folders above, with or without a since-time (whose tries of its
// own meet the same folder in the way): the move-in never runs a pass after the switch again.
TEST(CloneFolders, AWalkThatFailsLeavesWhatItCopiedUnderItsName) {
  for (const std::optional<Stamp> since : {std::optional<Stamp>{}, std::optional<Stamp>{files::stamp_now()}}) {
    quorvella_test::TempDir dir;
    const fs::path old = dir / "old";
    const fs::path neu = dir / "new";
    const std::vector<std::string> all{"a", "b", "c", "sub/x", "sub/y", "sub/z"};
    for (const auto& rel : all) put(old / rel, "bytes of " + rel);
    std::vector<fs::path> opened;
    fs::path blocker;
    Opens opens([&](const fs::path& p) {
      if (!blocker.empty()) return real_open(p);  // a pass with a since-time tries again
      opened.push_back(p);
      if (opened.size() == all.size()) {
        const fs::path rel = fs::relative(p, old);
        blocker = neu / rel.parent_path() / (".bring-" + rel.filename().string());
        put(blocker / "in the way", "");
      }
      return real_open(p);
    });
    auto n = files::clone_tree(old, neu, since);
    ASSERT_FALSE(n);
    ASSERT_TRUE(n.error().io());
    EXPECT_EQ(n.error().io()->os_code, EEXIST) << n.error().to_string();
    ASSERT_EQ(opened.size(), all.size());
    for (std::size_t i = 0; i + 1 < opened.size(); ++i) {
      const fs::path rel = fs::relative(opened[i], old);
      EXPECT_EQ(read_file(neu / rel), "bytes of " + rel.string()) << rel;
    }
    std::vector<std::string> left = torn(neu);
    std::erase_if(left, [&](const std::string& p) { return p.starts_with(blocker.string()); });
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Opening a source file fails. What can't be read is left out, named once in the log however
// many passes meet it; a failure that may pass fails the pass with its error, and the next pass
// copies the file; an interrupted open is opened again.
TEST(CloneFolders, AFileThatFailsToOpenIsLeftOutOnlyWhenItCantBeRead) {
  struct Case {
    int code;
    bool left_out;
  };
  for (const Case& c :
       {Case{EACCES, true}, Case{EPERM, true}, Case{ENOENT, true}, Case{ELOOP, true}, Case{EMFILE, false},
        Case{ENFILE, false}, Case{ENOMEM, false}, Case{EIO, false}, Case{EINTR, false}}) {
    const std::string label = std::strerror(c.code);
    quorvella_test::TempDir dir;
    const fs::path old = dir / "old";
    put(old / "doc.fdx", "script");
    put(old / "pic.png", "picture");
    int failures = 0;
    Opens opens([&](const fs::path& p) {
      if (p.filename() == "doc.fdx" && (c.code != EINTR || failures == 0)) {
        ++failures;
        errno = c.code;
        return -1;
      }
      return real_open(p);
    });
    quorvella_test::LogCapture logs;
    auto named = [&] {
      int lines = 0;
      for (const auto& line : logs.lines()) {
        lines += line.find("bring in: a file that can't be read is left out (from=" + (old / "doc.fdx").string() +
                           ",") != std::string::npos;
      }
      return lines;
    };
    auto first = files::clone_tree(old, dir / "new", std::nullopt);
    if (c.code == EINTR) {
      ASSERT_TRUE(first) << label;
      EXPECT_EQ(first.value(), 2) << label;
      EXPECT_EQ(read_file(dir / "new" / "doc.fdx"), "script") << label;
      EXPECT_EQ(failures, 1);
    } else if (c.left_out) {
      ASSERT_TRUE(first) << label;
      EXPECT_EQ(first.value(), 1) << label;
      EXPECT_FALSE(fs::exists(dir / "new" / "doc.fdx")) << label;
      auto again = files::clone_tree(old, dir / "new", files::stamp_now());
      ASSERT_TRUE(again) << label;
      EXPECT_EQ(again.value(), 0) << label;
      EXPECT_EQ(named(), 1) << label;
    } else {
      ASSERT_FALSE(first) << label;
      ASSERT_TRUE(first.error().io()) << label;
      EXPECT_EQ(first.error().io()->os_code, c.code) << label;
      EXPECT_NE(first.error().to_string().find((old / "doc.fdx").string()), std::string::npos)
          << first.error().to_string();
      EXPECT_EQ(named(), 0) << label;
      files::set_open(nullptr);
      auto again = files::clone_tree(old, dir / "new", std::nullopt);
      ASSERT_TRUE(again) << label;
      EXPECT_EQ(read_file(dir / "new" / "doc.fdx"), "script") << label;
    }
    EXPECT_EQ(read_file(dir / "new" / "pic.png"), "picture") << label;
  }
}

// The move-in never runs its pass after the switch again, so that pass tries a failure that may
// pass again itself.
TEST(CloneFolders, APassAfterTheSwitchTriesAgainAfterAPassingFailure) {
  quorvella_test::TempDir dir;
  put(dir / "old" / "doc.fdx", "script");
  put(dir / "old" / "pic.png", "picture");
  int failures = 0;
  Opens opens([&](const fs::path& p) {
    if (p.filename() == "doc.fdx" && failures++ == 0) {
      errno = EMFILE;
      return -1;
    }
    return real_open(p);
  });
  auto n = files::clone_tree(dir / "old", dir / "new", files::stamp_now());
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(read_file(dir / "new" / "doc.fdx"), "script");
  EXPECT_EQ(read_file(dir / "new" / "pic.png"), "picture");
  EXPECT_EQ(failures, 2);
}

// With no descriptor free, a folder can't be listed for now: the pass fails (and is tried again)
// rather than copying the folder as empty. The copy runs in a child of this (one-threaded) test
// whose limit is the descriptors it has open; its exit code tells what the copy answered.
TEST(CloneFolders, AFolderThatCantBeListedForNowFailsThePass) {
  quorvella_test::TempDir dir;
  put(dir / "old" / "a.png", "A");
  const pid_t child = ::fork();
  if (child == 0) {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(101);
    auto n = files::clone_tree(dir / "old", dir / "new", std::nullopt);
    ::_exit(n ? 1 : n.error().io() && n.error().io()->os_code == EMFILE ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CloneFolders, PlaceCopiesOnlyOntoNothing) {
  quorvella_test::TempDir dir;
  put(dir / "src.png", "bytes");
  put(dir / "there.png", "kept");
  auto placed = files::place(dir / "src.png", dir / "a" / "b" / "new.png");
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed.value());
  EXPECT_EQ(read_file(dir / "a" / "b" / "new.png"), "bytes");
  auto kept = files::place(dir / "src.png", dir / "there.png");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept.value());
  EXPECT_EQ(read_file(dir / "there.png"), "kept");
  auto missing = files::place(dir / "gone.png", dir / "x.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().io());
}

// The room check walks the old folder where clones can't be made (here: every link, once per
// folder) and treats free space it can't read as unlimited.
TEST(CloneFolders, RoomMeasuresWhatTheCopyWrites) {
  quorvella_test::TempDir dir;
  put(dir / "old" / "a", std::string(1000, 'a'));
  put(dir / "old" / "sub" / "b", std::string(24, 'b'));
  put(dir / "outside" / "c", std::string(7, 'c'));
  fs::create_directory_symlink(dir / "outside", dir / "old" / "out");
  fs::create_directory_symlink(dir / "old" / "sub", dir / "old" / "twin");
  fs::create_directories(dir / "new");

  const files::Room r = files::room(dir / "old", dir / "new");
  if (r.need != 0) {  // a volume that clones needs nothing
    EXPECT_EQ(r.need, 1000u + 24u + 7u);
  }
  EXPECT_GT(r.free, 0u);
  EXPECT_LT(r.free, UINT64_MAX);
  EXPECT_EQ(files::room(dir / "old", dir / "gone").free, UINT64_MAX);
  EXPECT_EQ(files::room(dir / "old", dir / "gone").need, 1000u + 24u + 7u);
}

}  // namespace
