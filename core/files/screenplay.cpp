/*
 * Turns screenplay XML into plain text whose indents and capitals show each paragraph's type.
 * `final_draft_text` walks the document, gathers the text runs of a paragraph in a buffer and
 * hands it to `emit` at the end tag. Flags limit this to what lies inside the content element. The
 * result is normalised and bounded at the end.
 */
#include "core/files/screenplay.hpp"

#include <optional>

#include "base/unicode.hpp"
#include "core/files/budget.hpp"
#include "core/files/extract.hpp"
#include "core/files/xml.hpp"

namespace quorvella_core::files {

namespace {

namespace unicode = quorvella_base::unicode;

// A paragraph of white space writes nothing. A missing type is laid out like "Action", as is a
// type with no branch here. The last line feed ends the paragraph, so branches that add their own
// leave a blank line after it, while a character's name stays directly above the dialogue.
void emit(std::string& out, std::string_view buffer, const std::optional<std::string>& type) {
  const std::string_view text = unicode::trim(buffer);
  if (text.empty()) return;
  const std::string_view t = type ? std::string_view(*type) : "Action";
  if (t == "Scene Heading") {
    out += '\n' + unicode::to_upper(text) + '\n';
  } else if (t == "Character") {
    out += '\n' + std::string(20, ' ') + unicode::to_upper(text);
  } else if (t == "Transition") {
    out += '\n' + std::string(40, ' ') + unicode::to_upper(text) + '\n';
  } else if (t == "Dialogue") {
    out += std::string(10, ' ');
    out += text;
  } else if (t == "Parenthetical") {
    out += std::string(15, ' ');
    out += text;
  } else if (t == "Shot") {
    out += '\n' + unicode::to_upper(text);
  } else {
    out += '\n';
    out += text;
  }
  out += '\n';
}

}  // namespace

Result<std::string> final_draft_text(std::string_view bytes) {
  std::string doc = unicode::lossy(bytes);
  std::string out;
  std::string buffer;
  std::optional<std::string> type;
  bool inside_content = false;
  bool inside_text = false;
  bool cut = false;
  auto parsed = xml::walk(doc, [&](xml::Event e, const xml::Node& n) {
    using xml::Event;
    const std::string_view name = n.name();
    switch (e) {
      case Event::start:
        if (name == "Content") {
          inside_content = true;
        } else if (name == "Paragraph" && inside_content) {
          // Clearing at the start lets several text runs join into one paragraph without carrying
          // over the previous one.
          buffer.clear();
          auto attr = n.attribute("Type");
          type = attr ? std::optional<std::string>(*attr) : std::nullopt;
        } else if (name == "Text" && inside_content) {
          inside_text = true;
        }
        break;
      case Event::end:
        if (name == "Content") inside_content = false;
        if (name == "Text") inside_text = false;
        if (name == "Paragraph" && inside_content) {
          // The size is tested before adding, so the output can pass the budget by one paragraph;
          // `cut` is set when another paragraph ends after that.
          if (out.size() <= text_budget) {
            emit(out, buffer, type);
          } else {
            cut = true;
          }
        }
        break;
      case Event::empty:
        break;
      case Event::text:
        if (inside_text) xml::append_text(buffer, n.text());
        break;
    }
  });
  // Unlike the OpenDocument reader, this accepts no partial result.
  if (parsed != xml::Parsed::whole) return unreadable("Final Draft file");
  return bounded_nfkc(out, cut);
}

}  // namespace quorvella_core::files
