// Which swept folders go to the Trash: only present ones strictly inside the films folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/trash.hpp"
#include "app/state/trash.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = quorvella_app::state;

class Trash : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so films is already set when the link is
  // made. "Projects-old" and "x" lie beside the films folder, and "link" lies inside it but points
  // out.
  Trash() {
    for (const char* folder : {"Projects/kept", "Projects/film", "Projects/other", "Projects-old/x", "x", "outside"}) {
      fs::create_directories(dir / folder);
    }
    fs::create_directory_symlink(dir / "outside", films / "link");
  }
  quorvella_test::TempDir dir;
  fs::path films = dir / "Projects";
};

TEST_F(Trash, OnlyPresentFoldersStrictlyInsideTheFilmsFolderMove) {
  struct Case {
    fs::path swept;
    bool moves;
  };
  // "Projects-old/x" would pass a plain comparison of leading text with "Projects", and
  // "Projects/../x" starts inside but ends outside. The last path is relative, so it doesn't name
  // a folder under films.
  const Case cases[] = {
      {films / "film", true},
      {films, false},
      {films / ".", false},
      {dir / "Projects-old" / "x", false},
      {films / ".." / "x", false},
      {films / "link", false},
      {films / "gone", false},
      {fs::path("Projects") / "film", false},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> moved;
    // The callback only records the path. An empty optional means the move worked; a string is the
    // reason it failed.
    state::trash_swept({c.swept}, films, [&](const fs::path& p) {
      moved.push_back(p);
      return std::nullopt;
    });
    EXPECT_EQ(moved.size(), c.moves ? 1u : 0u) << c.swept;
  }
  EXPECT_TRUE(fs::exists(dir / "outside"));
}

TEST_F(Trash, AFailedMoveWarnsAndTheNextFolderStillGoes) {
  quorvella_test::LogCapture log;
  std::vector<fs::path> moved;
  state::trash_swept({films / "film", films / "other"}, films, [&](const fs::path& p) -> std::optional<std::string> {
    // Recorded before the failure is returned, so a count of 2 shows that the second folder was
    // still tried.
    moved.push_back(p);
    if (p.filename() == "film") return "Permission denied";
    return std::nullopt;
  });
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(log.count("couldn't move " + (films / "film").string() + " to the Trash: Permission denied"), 1);
}

TEST_F(Trash, AFolderGoesIntoTheHomesTrash) {
  // GLib reads the data folder once per process: a child of its own.
  const int status = quorvella_test::in_child([&] {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "data");
    std::ofstream(films / "film" / "project.json") << "{}";
    state::trash_swept({films / "film"}, films, quorvella_app::platform::move_to_trash);
    if (fs::exists(films / "film") || !fs::exists(dir / "data" / "Trash" / "files" / "film" / "project.json")) {
      ::_exit(1);
    }
  });
  // The child can report only through its exit status. WIFEXITED is checked first so that a child
  // ended by a signal isn't taken for a success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
