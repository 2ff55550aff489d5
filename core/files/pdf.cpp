#include "core/files/pdf.hpp"

#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/unicode.hpp"

namespace quorvella_core::files {

namespace {

namespace unicode = quorvella_base::unicode;

// The reader's own conversion opens an iconv converter on every call, once per word; its text is
// UTF-16, so decode it here. A lone surrogate becomes U+FFFD.
std::string utf8(const poppler::ustring& u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    unicode::append_utf8(out, c);
  }
  return out;
}

// The reader's own complaints about a damaged file are neither shown nor logged.
void silence_reader() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string page_text(const poppler::page& page) {
  // poppler measures boxes from the top edge of the page, so sorting by y reads top to bottom.
  std::vector<Span> spans;
  for (const poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
    std::string text = utf8(box.text());
    // A word's box has no room for the space after it; carry it in the text, so the layout
    // keeps words apart even where its width estimate overlaps the next word.
    if (box.has_space_after()) text.push_back(' ');
    const poppler::rectf r = box.bbox();
    spans.push_back(Span{static_cast<float>(r.x()), static_cast<float>(r.y()),
                         static_cast<float>(box.get_font_size()), std::move(text)});
  }
  if (!spans.empty()) return layout_lines(std::move(spans));
  // The reader ends a page's plain text with a form feed of its own; only the separators
  // between pages may be form feeds, or the document's pages would be miscounted.
  std::string text = utf8(page.text());
  std::erase(text, '\f');
  return text;
}

}  // namespace

Result<Extracted> pdf_text(std::string_view bytes) {
  silence_reader();
  poppler::byte_array copy(bytes.begin(), bytes.end());
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&copy));
  if (!doc || doc->is_locked()) return unreadable("PDF");
  const int count = doc->pages();
  if (count < 0) return unreadable("PDF");

  std::string joined;
  for (int i = 0; i < count; ++i) {
    if (i > 0) joined.push_back('\f');
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) joined += page_text(*page);
  }

  Extracted out;
  out.pages = static_cast<std::uint64_t>(count);
  if (enough_text(joined)) out.text = unicode::nfkc(joined);
  return out;
}

}  // namespace quorvella_core::files
