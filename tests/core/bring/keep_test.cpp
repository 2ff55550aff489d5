#include "core/bring/keep.hpp"

#include <gtest/gtest.h>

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
