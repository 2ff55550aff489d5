#include "base/unicode.hpp"

#include <string>
#include <vector>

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

TEST(Unicode, LossyReplacesEachInvalidSequence) {
  EXPECT_EQ(unicode::lossy("caf\xc3\xa9 \xef\xbf\xbd"), "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(unicode::lossy("a\xff\xfe"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(unicode::lossy("\xe2\x82x"), "\xef\xbf\xbdx");  // one cut-off sequence, one replacement
  EXPECT_EQ(unicode::lossy(std::string_view("a\0b", 3)), std::string_view("a\0b", 3));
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

TEST(Unicode, NfkcFoldsCompatibilityForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"\uFB01le", "file"},                 // the fi ligature
      {"\uFF11\uFF12\uFF13\uFF21", "123A"},  // full-width digits and letter
      {"e\u0301", "\u00E9"},                 // a combining accent joins its letter
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unicode::nfkc(text), want) << text;
}

TEST(Unicode, NfcComposesButKeepsCompatibilityForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cafe\u0301.png", "Caf\u00E9.png"},  // a decomposed name meets the composed one
      {"\uFB01le", "\uFB01le"},            // the ligature is no canonical equivalent
      {"a\u0323\u0307", "\u1EA1\u0307"},  // combining marks in canonical order
      {"plain.txt", "plain.txt"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unicode::nfc(text), want) << text;
}

TEST(Unicode, TrimBothEndsAndUtf8Checks) {
  EXPECT_EQ(unicode::trim("\u3000 a b \t"), "a b");
  EXPECT_EQ(unicode::trim(" \n"), "");
  EXPECT_TRUE(unicode::is_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(unicode::is_utf8("caf\xc3"));
  EXPECT_FALSE(unicode::is_utf8("\xed\xa0\x80"));  // a surrogate
  // A bad sequence is found wherever it falls among runs of ASCII, which are read by the word.
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"\xc3", false}, {"\xff", false}, {"\x80", false},
      {"\xed\xa0\x80", false}, {"\xc0\xaf", false}, {"\x7f", true},
  };
  for (const auto& [piece, valid] : pieces) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + piece + std::string(17 - at, 'b');
      EXPECT_EQ(unicode::is_utf8(text), valid) << "at " << at;
    }
  }
  std::string s;
  unicode::append_utf8(s, U'😀');
  EXPECT_EQ(s, "😀");
}
