/*
 * Pins the texts of the generation error type: an error built from a base-layer error takes that
 * layer's prefix, a rejection has its own, a plain one has none, and debug() quotes the text
 * inside its variant's name.
 */
#include "gen/error/error.hpp"

#include <gtest/gtest.h>

namespace {

using quorvella_gen::Error;

TEST(GenError, DisplayTextsUseTheCorePrefixes) {
  EXPECT_EQ(Error(quorvella_base::IoError::other("gone")).to_string(), "io: gone");
  EXPECT_EQ(Error(quorvella_base::JsonError{"bad"}).to_string(), "json: bad");
  EXPECT_EQ(Error(quorvella_base::HttpError{"refused", 0}).to_string(), "http: refused");
  EXPECT_EQ(Error(quorvella_base::ImageError{"bad"}).to_string(), "image: bad");
  EXPECT_EQ(Error::rejected("No.").to_string(), "rejected: No.");
  EXPECT_EQ(Error::other("plain").to_string(), "plain");
  EXPECT_EQ(Error::other("plain").debug(), R"(Other("plain"))");
}

}  // namespace
