#include <gtest/gtest.h>

#include "core/files/extract.hpp"
#include "core/files/screenplay.hpp"

namespace {

namespace files = quorvella_core::files;

std::string fdx(const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<FinalDraft DocumentType=\"Script\">" +
         content + "</FinalDraft>";
}

std::string paragraph(const std::string& type, const std::string& text) {
  return "<Paragraph Type=\"" + type + "\"><Text>" + text + "</Text></Paragraph>";
}

TEST(FinalDraftText, TheSixParagraphSample) {
  const std::string doc = fdx("<Content>" + paragraph("Scene Heading", "int. kitchen - day") +
                              paragraph("Action", "Bob enters.") + paragraph("Character", "bob") +
                              paragraph("Parenthetical", "(quietly)") + paragraph("Dialogue", "Hi.") +
                              paragraph("Transition", "cut to:") + "</Content>");
  auto out = files::extract("fdx", doc);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().text, "\nINT. KITCHEN - DAY\n\n\nBob enters.\n\n" + std::string(20, ' ') + "BOB\n" +
                                  std::string(15, ' ') + "(quietly)\n" + std::string(10, ' ') + "Hi.\n\n" +
                                  std::string(40, ' ') + "CUT TO:\n\n");
}

TEST(FinalDraftText, TypesRunsAndWhereParagraphsStand) {
  const std::pair<std::string, std::string> cases[] = {
      {"<Content><Paragraph><Text>No type</Text></Paragraph></Content>", "\nNo type\n"},
      {"<Content>" + paragraph("Action", "   ") + paragraph("Shot", "close on bob") + "</Content>", "\nCLOSE ON BOB\n"},
      {"<Content><Paragraph Type=\"General\"><Text>Two </Text><Text>runs &amp; more</Text></Paragraph></Content>",
       "\nTwo runs & more\n"},
      {paragraph("Action", "outside") + "<Content>" + paragraph("Action", "inside") + "</Content>" +
           "<TitlePage><Content>" + paragraph("Character", "stra\xC3\x9F" "e") + "</Content></TitlePage>",
       "\ninside\n\n" + std::string(20, ' ') + "STRASSE\n"},
      {"<Content>" + paragraph("Action", "bad \xFF byte") + "</Content>", "\nbad \uFFFD byte\n"},
      // An ampersand that begins no reference stands for itself; the reference after it still counts.
      {"<Content>" + paragraph("Action", "Tom & Jerry &amp;c &&#65;&") + "</Content>", "\nTom & Jerry &c &A&\n"},
  };
  for (const auto& [content, want] : cases) {
    auto out = files::final_draft_text(fdx(content));
    ASSERT_TRUE(out.has_value()) << content;
    EXPECT_EQ(out.value(), want) << content;
  }
}

TEST(FinalDraftText, MalformedXmlIsRefused) {
  auto out = files::extract("fdx", fdx("<Content><Paragraph><Text>a</Paragraph></Text></Content>"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(*out.error().text(), "That Final Draft file can't be read; it may be damaged or password-protected");
}

}  // namespace
