#include "core/files/pdf.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <poppler/Error.h>
#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>

#include "base/unicode.hpp"
#include "core/files/budget.hpp"

namespace quorvella_core::files {

namespace {

namespace unicode = quorvella_base::unicode;

// The reader's text layer, its global settings and its complaints (neither shown nor logged), set
// up once for the process; every document then shares them. So are the colour profiles the
// reader's first drawing state makes for itself, unguarded: made here once, two threads' first
// pages can't both make them.
void start_reader() {
  static std::once_flag once;
  std::call_once(once, [] {
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback([](ErrorCategory, Goffset, const char*) {});
    const PDFRectangle page(0, 0, 72, 72);
    const GfxState first(72, 72, &page, 0, false);
  });
}

bool is_surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A word's code points as UTF-8, in the form stored texts already have: they were read through a
// C string and a strict UTF-8 decoder, which end a word at a NUL or a surrogate code point, and
// the reader writes nothing for a value past U+10FFFF.
std::string word_text(const TextWord& word) {
  std::string out;
  const int length = word.getLength();
  out.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const std::uint32_t c = *word.getChar(i);
    if (c == 0 || is_surrogate(c)) break;
    if (c > 0x10FFFF) continue;
    unicode::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// The same rule on the reader's own UTF-8 output: the text up to a NUL or the first sequence
// that is not well-formed UTF-8.
std::string_view strict_prefix(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::size_t at = 0;
  while (at < bytes.size()) {
    const unicode::Scalar s = unicode::scalar_at(bytes, at);
    if (s.code == 0xFFFD && bytes.substr(at, 3) != "\xEF\xBF\xBD") break;
    at += s.length;
  }
  return bytes.substr(0, at);
}

void append_to(void* stream, const char* text, int length) {
  static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(length));
}

std::string page_text(PDFDoc& doc, int number) {
  // The reader's word list in reading order, without its physical layout; it measures boxes
  // from the top edge of the page, so sorting by y reads top to bottom.
  std::vector<Span> spans;
  {
    TextOutputDev words(nullptr, false, 0, false, false);
    doc.displayPageSlice(&words, number, 72, 72, 0, false, false, false, -1, -1, -1, -1);
    const std::unique_ptr<TextWordList> list = words.makeWordList();
    const int count = list ? list->getLength() : 0;
    spans.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const TextWord& word = *list->get(i);
      std::string text = word_text(word);
      // A word's box has no room for the space after it; carry it in the text, so the layout
      // keeps words apart even where its width estimate overlaps the next word.
      if (word.hasSpaceAfter()) text.push_back(' ');
      double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
      word.getBBox(&x_min, &y_min, &x_max, &y_max);
      spans.push_back(Span{static_cast<float>(x_min), static_cast<float>(y_min), static_cast<float>(word.getFontSize()),
                           std::move(text)});
    }
  }
  if (!spans.empty()) return layout_lines(std::move(spans));

  // The reader's plain text of the page, in its physical layout. It ends a page with a form feed
  // of its own; only the separators between pages may be form feeds, or the document's pages
  // would be miscounted.
  std::string plain;
  TextOutputDev dev(&append_to, &plain, true, 0, false, false);
  doc.displayPage(&dev, number, 72, 72, 0, false, true, false);
  std::string text(strict_prefix(plain));
  std::erase(text, '\f');
  return text;
}

}  // namespace

Result<Extracted> pdf_text(std::string_view bytes) {
  if (bytes.size() < 10) return unreadable("PDF");  // too short to hold a header and a trailer
  start_reader();
  // The document reads from its own copy of the bytes, which outlives it.
  std::vector<char> copy(bytes.begin(), bytes.end());
  // The stream belongs to the document from here on; empty passwords, as for an unlocked file.
  auto* stream = new MemStream(copy.data(), 0, static_cast<Goffset>(copy.size()), Object(objNull));
  const std::unique_ptr<PDFDoc> doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(GooString("")),
                                                               std::optional<GooString>(GooString("")));
  if (!doc->isOk()) return unreadable("PDF");
  const int count = doc->getNumPages();
  if (count < 0) return unreadable("PDF");

  std::string joined;
  bool cut = false;
  for (int i = 0; i < count; ++i) {
    if (joined.size() > text_budget) {
      cut = true;
      break;
    }
    if (i > 0) joined.push_back('\f');
    if (doc->getCatalog()->getPage(i + 1)) joined += page_text(*doc, i + 1);
  }

  Extracted out;
  out.pages = static_cast<std::uint64_t>(count);
  if (enough_text(joined)) out.text = bounded_nfkc(joined, cut);
  return out;
}

}  // namespace quorvella_core::files
