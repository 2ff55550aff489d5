/*
 * Checks how plain text is cleaned on extraction, and that kinds without text give an empty result
 * instead of an error.
 */
#include <gtest/gtest.h>

#include "core/files/extract.hpp"

namespace {

namespace files = quorvella_core::files;

TEST(Extract, PlainTextKinds) {
  // Only CRLF becomes a newline; a lone CR stays. Each bad byte turns into its own U+FFFD, and
  // ligatures and full-width digits are folded to plain characters.
  const std::pair<std::string, std::string> cases[] = {
      {"line one\r\nline two\r\n", "line one\nline two\n"},
      {"two\r\rCRs stay", "two\r\rCRs stay"},
      {"\xEF\xBB\xBF keeps its mark, and spaces  ", "\xEF\xBB\xBF keeps its mark, and spaces  "},
      {"bad \xFF\xFE bytes", "bad \uFFFD\uFFFD bytes"},
      {"\uFB01ne \uFF14\uFF12", "fine 42"},
      {"", ""},
  };
  for (const std::string kind : {"text", "fountain"}) {
    for (const auto& [bytes, want] : cases) {
      auto out = files::extract(kind, bytes);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out.value().text, want) << kind << ": " << bytes;
      EXPECT_EQ(out.value().pages, std::nullopt);
    }
  }
}

TEST(Extract, KindsWithoutTextGiveNothingAndNoRefusal) {
  // Kinds are matched by exact case, so "Text" and "PDF" count as unknown.
  for (const std::string kind : {"image", "Text", "PDF", "", "video"}) {
    auto out = files::extract(kind, "%PDF-1.4 some text");
    ASSERT_TRUE(out.has_value()) << kind;
    EXPECT_EQ(out.value().text, std::nullopt) << kind;
    EXPECT_EQ(out.value().pages, std::nullopt) << kind;
  }
}

}  // namespace
