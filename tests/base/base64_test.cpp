#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, PadsLikeTheStandardVectors) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string("\xfb\xff\x00", 3), "+/8A"}}) {
    EXPECT_EQ(quorvella_base::base64(c.in), c.out) << c.in;
  }
}

// Larger than one piece handed to the encoder, and not a whole number of 3-byte groups.
TEST(Base64, LongInputHasNoBreaksOrGapsBetweenPieces) {
  std::string in((std::size_t{3} << 20) + 4, 'a');
  in[(std::size_t{3} << 20) - 1] = 'b';
  std::string out = quorvella_base::base64(in);
  ASSERT_EQ(out.size(), (in.size() + 2) / 3 * 4);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 8), "YWFhYQ==");
  // The last group of the first piece is "aab".
  EXPECT_EQ(out.substr(((std::size_t{3} << 20) / 3 - 1) * 4, 4), "YWFi");
}

}  // namespace
