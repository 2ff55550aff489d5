// The folder copy and the move-in killed at random points in a child: the next run finishes the
// job, the old folder is as it was byte for byte, and no final name ever holds a torn file.

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bring/drive/driver.hpp"
#include "core/bring/files/clone.hpp"
#include "tests/core/bring/fixture.hpp"

namespace kills_test {
namespace {

namespace fs = std::filesystem;
namespace files = quorvella_core::bring::files;
namespace drive = quorvella_core::bring::drive;

// Every file under `dir` by its relative path, with its bytes; temporary names left out.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".bring-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

// A film folder of 120 files of 4 to 260 KiB in three folders.
void fill(const fs::path& dir) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 120; ++i) {
    const fs::path p = dir / ("part" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::string bytes((4 + gen() % 256) * 1024, '\0');
    for (char& ch : bytes) ch = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

// Runs `work(ready)` in a child killed `delay_us` after it calls `ready()`; true when the kill
// came before it ended.
template <class F>
bool killed_during(F&& work, int delay_us) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    auto ready = [&] {
      const char go = 'g';
      (void)!::write(fds[1], &go, 1);
    };
    _exit(work(ready) ? 0 : 1);
  }
  ::close(fds[1]);
  char got = 0;
  (void)!::read(fds[0], &got, 1);
  ::close(fds[0]);
  ::usleep(static_cast<useconds_t>(delay_us));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

// Each file under a final name of `copy` is whole: the bytes of the file of that name in `old`.
void expect_whole(const std::map<std::string, std::string>& copy, const std::map<std::string, std::string>& old) {
  for (const auto& [name, bytes] : copy) {
    auto it = old.find(name);
    ASSERT_NE(it, old.end()) << name;
    EXPECT_EQ(bytes.size(), it->second.size()) << name;
    EXPECT_TRUE(bytes == it->second) << name;
  }
}

TEST(BringKills, AKilledCopyFinishesOnTheNextRun) {
  quorvella_test::TempDir dir;
  fill(dir / "old");
  const auto old = tree_of(dir / "old");
  std::mt19937 gen(11);
  int cut = 0;
  for (int i = 0; i < 8; ++i) {
    if (killed_during(
            [&](auto ready) {
              ready();
              return static_cast<bool>(files::clone_tree(dir / "old", dir / "new", std::nullopt));
            },
            static_cast<int>(gen() % 40000)))
      ++cut;
    expect_whole(tree_of(dir / "new"), old);
  }
  EXPECT_GT(cut, 0);
  ASSERT_TRUE(files::clone_tree(dir / "old", dir / "new", std::nullopt));
  EXPECT_TRUE(tree_of(dir / "new") == old);
  EXPECT_TRUE(tree_of(dir / "old") == old);
}

TEST(BringKills, AKilledMoveInFinishesOnTheNextStart) {
  quorvella_test::bring::Fixture f;
  const fs::path old_dir = f.dir / "local" / "f";
  fill(old_dir);
  const auto old = tree_of(old_dir);
  f.sign_in("usr_a");
  f.seed("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_f', 'F', 'f', '" +
         old_dir.string() + "', '', 't0')");
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, state, old_dir, started_at) VALUES ('prj_f', "
      "'usr_a', 'clm_1', 'claimed', '" +
      old_dir.string() + "', 't0')");
  const fs::path films = f.dir / "account";
  const fs::path file = f.dir / "quorvella.db";
  std::mt19937 gen(5);
  int cut = 0;
  for (int i = 0; i < 10; ++i) {
    cut += killed_during(
        [&](auto ready) {
          auto db = quorvella_test::open_db(file);
          ready();
          auto moved = drive::move_in(db, "prj_f", films, files::room);
          return moved && moved.value();
        },
        i * 20000 + static_cast<int>(gen() % 10000));
    const std::string state = f.text("SELECT state FROM bring_ins");
    if (state == "sending") break;
    ASSERT_EQ(state, "claimed");
    if (fs::exists(films)) {
      for (const auto& e : fs::directory_iterator(films)) expect_whole(tree_of(e.path()), old);
    }
  }
  EXPECT_GT(cut, 0);
  if (f.text("SELECT state FROM bring_ins") == "claimed") {
    auto moved = drive::move_in(f.db, "prj_f", films, files::room);
    ASSERT_TRUE(moved && moved.value()) << (moved ? "not moved" : moved.error().to_string());
  }
  // A kill before its folder was recorded leaves an empty one; the film is in the recorded one.
  const fs::path new_dir = f.text("SELECT new_dir FROM bring_ins");
  EXPECT_EQ(f.text("SELECT dir FROM projects"), new_dir.string());
  EXPECT_TRUE(tree_of(new_dir) == old);
  EXPECT_TRUE(tree_of(old_dir) == old);
}

}  // namespace
}  // namespace kills_test
