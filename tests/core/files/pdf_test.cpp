#include <gtest/gtest.h>

#include "core/files/extract.hpp"
#include "core/files/pdf.hpp"
#include "tests/support/command.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace files = quorvella_core::files;
using quorvella_test::PdfText;
using quorvella_test::tiny_pdf;

const std::string pdf_refused = "That PDF can't be read; it may be damaged or password-protected";

files::Extracted must(const quorvella_core::Result<files::Extracted>& r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().to_string());
  return r.has_value() ? r.value() : files::Extracted{};
}

TEST(PdfText, LinesRunFromTheTopOfThePage) {
  // PDF user space grows upward: the first line drawn is the lower one on the page.
  auto out = must(files::pdf_text(tiny_pdf({{{72, 100, 12, "Bottom line here"}, {72, 700, 12, "Top line of the page"}}})));
  EXPECT_EQ(out.text, "Top line of the page\nBottom line here\n");
  EXPECT_EQ(out.pages, 1u);
}

TEST(PdfText, PagesAreSeparatedByFormFeeds) {
  auto out = must(files::pdf_text(
      tiny_pdf({{{72, 700, 12, "First page text"}}, {}, {{72, 700, 12, "Third page text"}}})));
  EXPECT_EQ(out.text, "First page text\n\f\fThird page text\n");
  EXPECT_EQ(out.pages, 3u);
}

TEST(PdfText, FewerThanTwentyVisibleCharactersIsNoText) {
  auto nineteen = must(files::pdf_text(tiny_pdf({{{72, 700, 12, "abcdefghij klmnopqrs"}}})));
  EXPECT_EQ(nineteen.text, std::nullopt);
  EXPECT_EQ(nineteen.pages, 1u);
  auto twenty = must(files::pdf_text(tiny_pdf({{{72, 700, 12, "abcdefghij klmnopqrst"}}})));
  EXPECT_EQ(twenty.text, "abcdefghij klmnopqrst\n");
  auto none = must(files::extract("pdf", tiny_pdf({{}, {}})));
  EXPECT_EQ(none.text, std::nullopt);
  EXPECT_EQ(none.pages, 2u);
}

TEST(PdfText, ACairoScreenplayKeepsItsIndents) {
  quorvella_test::TempDir dir;
  quorvella_test::cairo_pdf(dir / "script.pdf", {{"INT. KITCHEN - DAY", "Bob enters, carrying a crate of ﬁgs.",
                                                   std::string(20, ' ') + "BOB",
                                                   std::string(10, ' ') + "Hi.",
                                                   // Letters past the first 65,536 arrive as surrogate pairs.
                                                   "A note by \U0001D40C\U0001D41A\U0001D432."}});
  auto out = must(files::pdf_text(quorvella_test::read_file(dir / "script.pdf")));
  EXPECT_EQ(out.text, "INT. KITCHEN - DAY\nBob enters, carrying a crate of figs.\n" + std::string(20, ' ') + "BOB\n" +
                          std::string(10, ' ') + "Hi.\nA note by May.\n");
}

TEST(PdfText, ALockedPdfIsRefused) {
  quorvella_test::TempDir dir;
  quorvella_test::write_file(dir / "open.pdf", tiny_pdf({{{72, 700, 12, "A secret text of some length"}}}));
  auto made = quorvella_test::run({"qpdf", "--encrypt", "user-pw", "owner-pw", "256", "--",
                                   (dir / "open.pdf").string(), (dir / "locked.pdf").string()});
  ASSERT_EQ(made.status, 0);
  auto out = files::extract("pdf", quorvella_test::read_file(dir / "locked.pdf"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(*out.error().text(), pdf_refused);
  EXPECT_TRUE(out.error().is(quorvella_core::Error::Kind::Rejected));
}

TEST(PdfText, DamagedPdfsAreRefusedOrReadAsFarAsTheyGo) {
  const std::string good = tiny_pdf({{{72, 700, 12, "The first page of a damaged file"}},
                                     {{72, 700, 12, "The second page of a damaged file"}}});
  std::string noise = "%PDF-1.4\n";
  unsigned state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 1103515245 + 12345;
    noise.push_back(static_cast<char>(state >> 16));
  }
  std::string xref_past_end = good;
  xref_past_end.replace(xref_past_end.rfind("startxref\n") + 10, std::string::npos, "99999999\n%%EOF\n");
  const std::string loop = quorvella_test::pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"});

  EXPECT_EQ(*files::pdf_text(noise).error().text(), pdf_refused);
  EXPECT_EQ(*files::pdf_text("").error().text(), pdf_refused);
  // Cut in half: the reader rebuilds what it can; whatever it answers, it answers safely.
  auto half = files::pdf_text(good.substr(0, good.size() / 2));
  if (!half) {
    EXPECT_EQ(*half.error().text(), pdf_refused);
  }
  auto rebuilt = must(files::pdf_text(xref_past_end));
  EXPECT_EQ(rebuilt.pages, 2u);
  EXPECT_NE(rebuilt.text.value_or("").find("second page"), std::string::npos);
  auto looped = files::pdf_text(loop);
  if (looped) {
    EXPECT_EQ(looped.value().text, std::nullopt);
  }
}

}  // namespace
