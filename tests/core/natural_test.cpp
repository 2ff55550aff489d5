#include "core/models/natural.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using quorvella_core::models::natural_cmp;
using quorvella_core::models::NaturalLess;

TEST(NaturalOrder, PairsInOrder) {
  // Each pair: first < second.
  const std::pair<const char*, const char*> less[] = {
      {"S1", "S2"},        {"S2", "S10"},   {"S10", "S10A"},  // fewer chunks first
      {"S01A", "S1A"},                                        // equal chunks, byte tie-break
      {"Apple", "apple"},  {"apple", "Banana"},               // case-blind, then bytes
      {"a0007", "a7"},     {"1a", "a1"},                      // digit chunk against text chunk: as text
      {"", "a"},           {"x9", "x10"},
      {"S99999999999999999999999", "S100000000000000000000000"},  // no overflow
      {"Émile", "émile"},  {"b", "Ärger"},                        // full Unicode lower-casing, then bytes
  };
  for (auto [a, b] : less) {
    EXPECT_TRUE(natural_cmp(a, b) < 0) << a << " < " << b;
    EXPECT_TRUE(natural_cmp(b, a) > 0) << b << " > " << a;
  }
}

TEST(NaturalOrder, OnlyEqualTextsCompareEqual) {
  EXPECT_TRUE(natural_cmp("S10A", "S10A") == 0);
  EXPECT_TRUE(natural_cmp("", "") == 0);
  EXPECT_TRUE(natural_cmp("0007", "7") != 0);
  EXPECT_TRUE(natural_cmp("abc", "ABC") != 0);
}

TEST(NaturalOrder, SortsSceneCodes) {
  std::vector<std::string> codes = {"S10A", "S2", "S10", "S1", "S01A", "S1A", "s3"};
  std::sort(codes.begin(), codes.end(), NaturalLess{});
  EXPECT_EQ(codes, (std::vector<std::string>{"S1", "S01A", "S1A", "S2", "s3", "S10", "S10A"}));
}

}  // namespace
