#include "core/update/install.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/core/update/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = quorvella_core::update;
namespace t = quorvella_test::update;

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A tree at version A, laid as the install rules lay it.
u::Tree lay_tree(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "versions" / "A");
  for (const auto& [name, text] : t::version_files("A")) {
    fs::create_directories((root / "versions" / "A" / name).parent_path());
    t::write_text(root / "versions" / "A" / name, text, name == "quorvella" ? 0755 : 0644);
  }
  fs::create_directory_symlink("versions/A", root / "current");
  auto tree = u::tree_of(root / "versions" / "A" / "quorvella");
  EXPECT_TRUE(tree) << tree.error().to_string();
  return tree.value();
}

// Every path below `root` with its kind, mode, link target or content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = std::to_string(st.st_mode & 07777) + " " + t::read_text(it->path());
    }
  }
  return out;
}

// Which version `current` names, when it names a complete one; "" otherwise.
std::string complete_version(const fs::path& root, bool run_entry = true) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return "";
  const std::string v = target.filename().string();
  const t::Files want = t::version_files(v);
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root / target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    const std::string rel = fs::relative(it->path(), root / target).string();
    auto w = want.find(rel);
    if (w == want.end() || t::read_text(it->path()) != w->second) return "";
    ++files;
  }
  if (files != want.size()) return "";
  if (!run_entry) return v;
  return t::run("'" + (root / "current" / "quorvella").string() + "'") == v + "\n" ? v : "";
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_b_ = t::make_archive(dir_.path(), "B", t::version_files("B"));
    archive_c_ = t::make_archive(dir_.path(), "C", t::version_files("C"));
  }
  quorvella_test::TempDir dir_;
  std::string archive_b_, archive_c_;
};

TEST_F(Install, SwapsCurrentAndClearsOldVersions) {
  const u::Tree tree = lay_tree(dir_ / "tree");
  std::vector<u::Step> seen;
  auto done = u::install(tree, bytes_of(archive_b_), "B", [&](u::Step s) {
    seen.push_back(s);
    return quorvella_core::success();
  });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(seen, std::vector<u::Step>(std::begin(u::all_steps), std::end(u::all_steps)));
  EXPECT_EQ(complete_version(tree.root), "B");
  EXPECT_EQ(fs::read_symlink(tree.root / "current"), fs::path("versions/B"));
  EXPECT_EQ(u::entry(tree), tree.root / "current" / "quorvella");
  // The running A stays; installing C then drops B (neither current nor running).
  ASSERT_TRUE(u::install(tree, bytes_of(archive_c_), "C"));
  EXPECT_EQ(complete_version(tree.root), "C");
  EXPECT_TRUE(fs::exists(tree.root / "versions" / "A"));
  // B was current when C began; the next install drops it.
  EXPECT_TRUE(fs::exists(tree.root / "versions" / "B"));
  ASSERT_TRUE(u::install(tree, bytes_of(t::make_archive(dir_.path(), "D", t::version_files("D"))), "D"));
  EXPECT_TRUE(fs::exists(tree.root / "versions" / "A"));
  EXPECT_FALSE(fs::exists(tree.root / "versions" / "B"));
  EXPECT_TRUE(fs::exists(tree.root / "versions" / "C"));
  EXPECT_EQ(complete_version(tree.root), "D");
  // Modes are the archive's, whatever the umask.
  EXPECT_EQ(fs::status(tree.root / "current" / "quorvella").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(fs::status(tree.root / "current" / "quorvella-heic").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Install, OutsideATreeChangesNothing) {
  fs::create_directories(dir_ / "build" / "app");
  t::write_text(dir_ / "build" / "app" / "quorvella", "x", 0755);
  auto tree = u::tree_of(dir_ / "build" / "app" / "quorvella");
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().to_string().find("isn't in an installed tree"), std::string::npos);
}

TEST_F(Install, InjectedFailuresLeaveCurrentWhole) {
  for (u::Step failing : u::all_steps) {
    const u::Tree tree = lay_tree(dir_ / "tree");
    auto got = u::install(tree, bytes_of(archive_b_), "B", [&](u::Step s) -> quorvella_core::Result<void> {
      if (s == failing) return quorvella_core::Error(quorvella_base::IoError::from_errno(EIO, "disk"));
      return quorvella_core::success();
    });
    EXPECT_FALSE(got) << name(failing);
    const std::string v = complete_version(tree.root);
    EXPECT_TRUE(v == "A" || v == "B") << name(failing);
    // Before the swap nothing is pointed elsewhere, and no half version stays.
    if (failing < u::Step::swapped) {
      EXPECT_EQ(v, "A") << name(failing);
    }
    for (const auto& e : fs::directory_iterator(tree.root / "versions")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-")) << name(failing);
    }
    ASSERT_TRUE(u::install(tree, bytes_of(archive_c_), "C")) << name(failing);
    EXPECT_EQ(complete_version(tree.root), "C");
  }
}

// One member of an archive written here with libarchive, which writes what it is told.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  int perm = 0755;
  std::string link = {};  // a symbolic link's target
  bool hard = false;  // `link` names a hard link's target instead
};

std::string archive_of(const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  const std::string data = "#!/bin/sh\necho B\n";
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, static_cast<mode_t>(m.perm));
    const bool body = m.type == AE_IFREG && !m.hard;
    archive_entry_set_size(e, body ? static_cast<la_int64_t>(data.size()) : 0);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.hard) archive_entry_set_hardlink(e, m.link.c_str());
    archive_write_header(a, e);
    if (body) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

TEST_F(Install, HostileArchivesAreRefused) {
  const Member program{"B/quorvella"};
  struct Case {
    std::string name;
    Member member;
  };
  const std::vector<Case> cases{
      {"dot dot", {"B/../x"}},
      {"dot dot at the top", {"../x"}},
      {"absolute", {"/tmp/x"}},
      {"symbolic link", {"B/l", AE_IFLNK, 0777, "/etc/passwd"}},
      {"hard link", {"B/h", AE_IFREG, 0755, "B/quorvella", true}},
      {"device", {"B/d", AE_IFCHR}},
      {"fifo", {"B/p", AE_IFIFO}},
      {"mode 0777", {"B/w", AE_IFREG, 0777}},
      {"setuid", {"B/s", AE_IFREG, 04755}},
      {"folder 0777", {"B/f", AE_IFDIR, 0777}},
      {"another version's folder", {"C/quorvella"}},
  };
  // The same archive with a harmless member in its place installs, so each refusal is its member's.
  ASSERT_TRUE(u::install(lay_tree(dir_ / "tree"), bytes_of(archive_of({program, {"B/ok", AE_IFREG, 0644}})), "B"));
  for (const Case& c : cases) {
    const u::Tree tree = lay_tree(dir_ / "tree");
    const auto before = snapshot(tree.root);
    const std::string archive = archive_of({program, c.member});
    auto got = u::install(tree, bytes_of(archive), "B");
    EXPECT_FALSE(got) << c.name;
    if (!got) {
      EXPECT_NE(got.error().to_string().find("refused"), std::string::npos) << got.error().to_string();
    }
    EXPECT_EQ(snapshot(tree.root), before) << c.name;
  }
  // Not gzip, and no program in it.
  const u::Tree tree = lay_tree(dir_ / "tree");
  const auto before = snapshot(tree.root);
  t::run("tar -cf '" + (dir_ / "plain.tar").string() + "' -C '" + (dir_ / "stage-B").string() + "' B");
  EXPECT_FALSE(u::install(tree, bytes_of(t::read_text(dir_ / "plain.tar")), "B"));
  EXPECT_FALSE(u::install(tree, bytes_of(t::make_archive(dir_.path(), "B", {{"other", "x"}})), "B"));
  EXPECT_FALSE(u::install(tree, bytes_of(std::string("not an archive")), "B"));
  EXPECT_EQ(snapshot(tree.root), before);
}

// The child installs B; after it dies, wherever that was, `current` names a whole A or B and the
// next install works.
void check_after_kill(const fs::path& root, const u::Tree& tree, const std::string& archive_c, const std::string& when) {
  const std::string v = complete_version(root);
  EXPECT_TRUE(v == "A" || v == "B") << when << ": current names " << v;
  auto next = u::install(tree, bytes_of(archive_c), "C");
  ASSERT_TRUE(next) << when << ": " << next.error().to_string();
  EXPECT_EQ(complete_version(root, false), "C") << when;
}

pid_t install_in_child(const u::Tree& tree, const std::string& archive, std::optional<u::Step> die_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto got = u::install(tree, bytes_of(archive), "B", [&](u::Step s) {
      if (die_at && s == *die_at) ::kill(::getpid(), SIGKILL);
      return quorvella_core::success();
    });
    ::_exit(got ? 0 : 1);
  }
  return pid;
}

TEST_F(Install, KilledAtEveryStepAndAtRandomInstants) {
  // A kill tests the process's death, not the disk's: on a memory file system the flushes cost
  // nothing, so the 200 rounds stay quick on a loaded machine.
  std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/quorvella-install-XXXXXX"
                                                     : (dir_ / "shm-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  struct Gone {
    fs::path p;
    ~Gone() { fs::remove_all(p); }
  } gone{pattern};
  const fs::path root = fs::path(pattern) / "tree";
  for (u::Step step : u::all_steps) {
    const u::Tree tree = lay_tree(root);
    const pid_t pid = install_in_child(tree, archive_b_, step);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << name(step);
    check_after_kill(root, tree, archive_c_, std::string(name(step)));
  }
  // How long one install takes here, so the kills spread over all of it.
  lay_tree(root);
  const auto t0 = std::chrono::steady_clock::now();
  {
    const pid_t pid = install_in_child(u::tree_of(root / "versions" / "A" / "quorvella").value(), archive_b_, {});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<long> at(0, std::max<long>(span.count(), 1));
  for (int i = 0; i < 200; ++i) {
    const u::Tree tree = lay_tree(root);
    const pid_t pid = install_in_child(tree, archive_b_, {});
    std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    check_after_kill(root, tree, archive_c_, "kill " + std::to_string(i));
    if (HasFailure()) break;
  }
}

}  // namespace
