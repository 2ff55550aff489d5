/*
 * Builds small Word archives in memory and compares the text read from them, or the sentence they
 * are refused with. The table of readable bodies goes straight to word_text, which gives plain
 * text. The refusals and the document made by Python go through extract with the kind "docx",
 * whose result also carries a page count. A shared head and tail wrap the bodies, so a case holds
 * just the paragraphs it is about.
 */
#include <gtest/gtest.h>

#include "core/files/extract.hpp"
#include "core/files/word.hpp"
#include "tests/support/command.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace files = quorvella_core::files;

const std::string word_refused = "That Word file can't be read; it may be damaged or password-protected";
const std::string head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
const std::string tail = "<w:sectPr/></w:body></w:document>";

// The body is pasted in as it stands, neither escaped nor checked, so a case can hold crossed tags
// or stray bytes.
std::string docx(const std::string& body) { return quorvella_test::zip_of({{"word/document.xml", head + body + tail}}); }

TEST(WordText, RunsTabsBreaksAndReferences) {
  // A paragraph's end writes one newline, so a w:cr at the end of "b" gives two. Tab stops in the
  // paragraph properties count as tabs too: two of them put "\t\t" before the x. The ligature
  // U+FB01 comes out as "fi" and the full-width U+FF11 as "1", and CDATA text is left out.
  const std::pair<std::string, std::string> cases[] = {
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>", "a\tb\n"},
      {"<w:p><w:r><w:t>two</w:t></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>runs</w:t></w:r></w:p>",
       "two runs\n"},
      {"<w:p><w:r><w:t>Tom &amp; &#65;&#x42;nn&nbsp;&#0;&#x110000;!</w:t></w:r></w:p>", "Tom & ABnn!\n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/></w:r></w:p>", "a\nb\n\n"},
      // Only an empty element breaks or tabs; a paragraph written with its end tag still ends its line.
      {"<w:p></w:p><w:p><w:r><w:t>a</w:t><w:br></w:br><w:tab></w:tab><w:cr></w:cr><w:t>b</w:t></w:r></w:p>", "\nab\n"},
      {"<w:p><w:r><w:t>a</w:t><w:br /><w:tab w:val=\"x\" /><w:t>b</w:t></w:r></w:p>", "a\n\tb\n"},
      {"<w:p><w:r><w:t>Tom & Jerry &amp;c</w:t></w:r></w:p>", "Tom & Jerry &c\n"},
      // A reference to a character XML forbids writes nothing, and the rest of the document is read.
      {"<w:p><w:r><w:t>a&#1;&#xC;&#xFFFE;b</w:t></w:r></w:p>", "ab\n"},
      {"<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r></w:p>",
       "kept\n"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"right\" w:pos=\"9000\"/></w:tabs></w:pPr>"
       "<w:r><w:t>x</w:t></w:r></w:p>",
       "\t\tx\n"},
      {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell one</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cell two</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "cell one\ncell two\n"},
      {"<w:p><w:r><w:t>line\r\nend \uFB01 \uFF11</w:t></w:r></w:p><w:p/>", "line\nend fi 1\n"},
      {"<w:p><w:r><w:rPr><w:b/></w:rPr><w:t><![CDATA[raw]]></w:t></w:r></w:p><!-- note -->", "\n"},
  };
  for (const auto& [body, want] : cases) {
    auto out = files::word_text(docx(body));
    // A refused body has no value to compare, so the test ends here and prints the body that
    // failed.
    ASSERT_TRUE(out.has_value()) << body;
    EXPECT_EQ(out.value(), want) << body;
  }
}

TEST(WordText, BrokenDocumentsAreRefused) {
  // In the last case the byte E9 opens a three-byte UTF-8 sequence, but "<" follows where a
  // continuation byte must stand.
  const std::pair<const char*, std::string> cases[] = {
      {"mismatched end tag", docx("<w:p><w:r><w:t>a</w:r></w:t></w:p>")},
      {"no document member", quorvella_test::zip_of({{"word/other.xml", head + tail}})},
      {"not a ZIP archive", "PK\x03\x04 but nothing more"},
      {"not UTF-8", docx("<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>")},
  };
  for (const auto& [what, bytes] : cases) {
    auto out = files::extract("docx", bytes);
    ASSERT_FALSE(out.has_value()) << what;
    EXPECT_EQ(*out.error().text(), word_refused) << what;
  }
}

// The 1 MiB string goes in 1024 times, 2^20 * 2^10 = 2^30 bytes, between a proper start and a
// proper end. Read whole, the XML would be well formed, so the refusal comes from the cut.
TEST(WordText, AMemberThatInflatesToAGibibyteIsRefusedAsCut) {
  // About a megabyte on disk; the reader stops at 64 MiB and finds its XML unfinished.
  const std::string bomb = quorvella_test::zip_with_repeated(
      {}, {"word/document.xml", head + "<w:p><w:r><w:t>", std::string(1 << 20, 'a'), 1024, "</w:t></w:r></w:p>" + tail});
  auto out = files::extract("docx", bomb);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(*out.error().text(), word_refused);
}

TEST(WordText, ReadsADocumentFromAnotherWriter) {
  quorvella_test::TempDir dir;
  // Needs python-docx on the machine. With -c, the path after the script is sys.argv[1], and the
  // library writes the tab in the run as a w:tab element.
  auto made = quorvella_test::run(
      {"/usr/bin/python3", "-c",
       "import sys, docx\n"
       "d = docx.Document()\n"
       "d.add_paragraph('Hello world')\n"
       "p = d.add_paragraph('Second')\n"
       "p.add_run('\\tline')\n"
       "d.save(sys.argv[1])\n",
       (dir / "made.docx").string()});
  // Without a clean exit there may be no file to read.
  ASSERT_EQ(made.status, 0);
  auto out = files::extract("docx", quorvella_test::read_file(dir / "made.docx"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().text, "Hello world\nSecond\tline\n");
  EXPECT_EQ(out.value().pages, std::nullopt);
}

}  // namespace
