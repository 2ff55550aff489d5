/*
 * Checks that syncing an open file and a folder succeeds, and that failures carry the system's
 * error code.
 */
#include "core/store/fsync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace store = quorvella_core::store;

TEST(Fsync, SyncsFilesAndFoldersAndReportsAMissingFolder) {
  quorvella_test::TempDir dir;
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(store::sync(fd));
  ::close(fd);
  EXPECT_TRUE(store::sync_dir(dir.path()));

  auto missing = store::sync_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io()->os_code, ENOENT);
  // No descriptor is ever -1, so the system's refusal must come back as an error.
  EXPECT_EQ(store::sync(-1).error().io()->os_code, EBADF);
}

}  // namespace
