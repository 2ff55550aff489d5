#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace {

namespace unicode = quorvella_base::unicode;

TEST(Unicode, CaseMappingIsFull) {
  EXPECT_EQ(unicode::to_upper("straße ǆ"), "STRASSE Ǆ");
  EXPECT_EQ(unicode::to_upper("abc"), "ABC");
  EXPECT_EQ(unicode::to_lower("İ"), "i̇");
}

TEST(Unicode, TrimEndUsesTheWhiteSpaceProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a \t\n", "  a"},
      {"a\u00A0\u3000\u2029", "a"},  // no-break, ideographic space, paragraph separator
      {"a\u200B", "a\u200B"},        // zero width space is not white space
      {"   ", ""},
      {"a\xff ", "a\xff"},  // an invalid byte stays
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unicode::trim_end(text), want) << text;
}

TEST(Unicode, ScalarsAndAlphanumerics) {
  EXPECT_EQ(unicode::scalar_count("aé😀"), 3u);
  EXPECT_EQ(unicode::scalar_count("a\xff"), 2u);
  EXPECT_EQ(unicode::scalar_at("é", 0).code, U'é');
  EXPECT_EQ(unicode::scalar_at("é", 0).length, 2u);
  for (char32_t c : {U'a', U'Ж', U'٣', U'Ⅻ', U'½', U'中'})
    EXPECT_TRUE(unicode::is_alphanumeric(c)) << static_cast<int>(c);
  for (char32_t c : {U'_', U' ', U'·', U'。', U'-', U'😀'})
    EXPECT_FALSE(unicode::is_alphanumeric(c)) << static_cast<int>(c);
}

}  // namespace
