#pragma once
// XML read as a stream of events. `walk` goes over a parsed tree: a start tag, its children, its
// end tag; an element without children is one empty-element event; text keeps white space and
// its entity and character references as written, so the caller resolves them (`append_text`).
// `pull` reads the events as written, through libxml2's parser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvella_core::files {

// The character of a predefined entity ("lt", "gt", "quot", "apos", "amp"); empty for any other name.
std::string_view entity(std::string_view name);

namespace xml {

enum class Event { start, end, empty, text };

// One element (start, end, empty) or one text run, valid during the callback.
class Node {
 public:
  explicit Node(const void* node) : node_(node) {}
  // The local name (after any namespace prefix); empty for text.
  std::string_view name() const;
  // The raw value of the attribute with this local name.
  std::optional<std::string_view> attribute(std::string_view local_name) const;
  // A text run as written (line ends normalised, references left in).
  std::string_view text() const;

 private:
  const void* node_;
};

// Appends raw XML text to `out`, resolving character references to a scalar value and
// named references with `entity`; a reference that names no character writes nothing, and an
// ampersand that begins no reference (no ';' ends its name) is written as it stands.
void append_text(std::string& out, std::string_view raw);

enum class Parsed { whole, cut, malformed };

// One event as written: an element's local name (after any namespace prefix), or a piece of
// text with its line ends normalised and its references resolved (a character reference to its
// character, a predefined entity to its character, any other name to nothing); valid during the
// callback. One text run may come in several pieces.
struct Pulled {
  std::string_view name;
  std::string_view text;
};

// Reads `document` (UTF-8) event by event as it is written: an element written as a start and an
// end tag is two events even when nothing stands between them, and only one written as `<x/>` is
// an empty element. CDATA, comments, processing instructions and declarations are no events.
// Answers `whole`, or `malformed` (an end tag that doesn't match, say) after the events before the fault.
Parsed pull(std::string_view document, const std::function<void(Event, const Pulled&)>& on);

// Parses `buffer` (in place) and walks it in document order. With `cut_end`, a document that
// only stops short at the end of the buffer (it was cut there) is walked as far as it goes and
// answers `cut`; otherwise any fault answers `malformed` without a walk.
Parsed walk(std::string& buffer, const std::function<void(Event, const Node&)>& on, bool cut_end = false);

}  // namespace xml
}  // namespace quorvella_core::files
