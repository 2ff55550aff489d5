/*
 * Pins the text an `IoError` gives: context, system text and code for an errno, the context alone
 * otherwise.
 */
#include "base/errors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IoError, FromErrnoKeepsTheCodeAndTheSystemText) {
  auto e = quorvella_base::IoError::from_errno(2, "open /x");
  EXPECT_EQ(e.os_code, 2);
  EXPECT_EQ(e.to_string(), "open /x: No such file or directory (os error 2)");
  EXPECT_EQ(quorvella_base::IoError::other("short read").to_string(), "short read");
}

}  // namespace
