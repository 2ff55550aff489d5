/*
 * Gathers a document's text in one pass: one archive member is read, its XML events drive a
 * callback that appends to `out`, and `bounded_nfkc` makes the result, with a failure to open,
 * read, decode or parse giving the same error.
 */
#include "core/files/word.hpp"

#include "base/unicode.hpp"
#include "core/files/budget.hpp"
#include "core/files/extract.hpp"
#include "core/files/xml.hpp"
#include "core/files/zip.hpp"

namespace quorvella_core::files {

Result<std::string> word_text(std::string_view bytes) {
  auto archive = zip::Archive::open(bytes);
  if (!archive) return unreadable("Word file");
  // A member cut at the limit no longer closes its elements, so it is refused as malformed.
  auto member = archive->read("word/document.xml");
  if (!member || !quorvella_base::unicode::is_utf8(member->bytes)) return unreadable("Word file");

  std::string out;
  bool inside_text = false;
  bool cut = false;
  auto parsed = xml::pull(member->bytes, [&](xml::Event e, const xml::Pulled& n) {
    using xml::Event;
    // The size is tested before an event is added, so `out` can pass the budget by one event's
    // text; `cut` is set at the next event, whatever its kind.
    if (out.size() > text_budget) {
      cut = true;
      return;
    }
    const std::string_view name = n.name;
    switch (e) {
      case Event::start:
        if (name == "t") inside_text = true;
        break;
      case Event::end:
        if (name == "t") inside_text = false;
        if (name == "p") out.push_back('\n');
        break;
      case Event::empty:
        if (name == "tab") out.push_back('\t');
        if (name == "br" || name == "cr") out.push_back('\n');
        break;
      case Event::text:
        if (inside_text) out.append(n.text);
        break;
    }
  });
  if (parsed != xml::Parsed::whole) return unreadable("Word file");
  return bounded_nfkc(out, cut);
}

}  // namespace quorvella_core::files
