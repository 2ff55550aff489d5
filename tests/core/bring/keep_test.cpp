#include "core/bring/keep.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace keep = quorvella_core::bring::keep;

// A path is judged by where it leads, not by how it is spelled: "." and ".." steps neither
// hide a kept folder nor make one of a neighbour.
TEST(Keep, DotStepsNeitherHideNorMakeAKeptFolder) {
  quorvella_test::TempDir dir;
  const fs::path old = dir.path() / "old" / "film";
  keep::add(dir.path() / "old" / "." / "film" / "images" / "..");
  struct Case {
    fs::path path;
    bool kept;
  };
  for (const Case& c : {
           Case{old / "images" / "x.png", true},
           Case{dir.path() / "films" / ".." / "old" / "film" / "x.png", true},
           Case{old / "." / "x.png", true},
           Case{old / ".." / "other" / "x.png", false},
           Case{old / "images" / ".." / ".." / "film2", false},
       }) {
    EXPECT_EQ(keep::kept(c.path), c.kept) << c.path;
  }
}

}  // namespace

namespace {

// A link is followed to where it leads, also for a file that isn't made yet.
TEST(Keep, ALinkIntoAKeptFolderIsKept) {
  quorvella_test::TempDir dir;
  fs::create_directories(dir / "old" / "images");
  fs::create_directories(dir / "films");
  fs::create_directory_symlink(dir / "old", dir / "films" / "link");
  keep::add(dir / "old");
  struct Case {
    fs::path path;
    bool kept;
  };
  for (const Case& c : {
           Case{dir / "films" / "link" / "images" / "x.png", true},
           Case{dir / "films" / "link" / "new" / "deeper" / "x.png", true},
           Case{dir / "films" / "link", true},
           Case{dir / "films" / "other" / "x.png", false},
           Case{dir / "old-2" / "x.png", false},
       }) {
    EXPECT_EQ(keep::kept(c.path), c.kept) << c.path;
  }
}

TEST(Keep, CheckRefusesWithOneWarning) {
  quorvella_test::TempDir dir;
  keep::add(dir / "old");
  quorvella_test::LogCapture log;
  EXPECT_TRUE(keep::check(dir / "new" / "x.png"));
  auto r = keep::check(dir / "old" / "x.png");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io());
  EXPECT_EQ(r.error().io()->os_code, EACCES);
  EXPECT_EQ(r.error().io()->message, "that folder is kept as it was");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("warning: a change inside a folder a project came in from was refused"),
            std::string::npos)
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find((dir / "old" / "x.png").string()), std::string::npos);
}

}  // namespace
