#pragma once
// XML read as a stream of events over a parsed tree: a start tag, its children, its end tag; an
// element without children is one empty-element event. Text keeps white space and its entity
// and character references as written, so the caller resolves them (`append_text`).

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
// named references with `entity`; a reference that names no character writes nothing.
void append_text(std::string& out, std::string_view raw);

enum class Parsed { whole, cut, malformed };

// Parses `buffer` (in place) and walks it in document order. With `cut_end`, a document that
// only stops short at the end of the buffer (it was cut there) is walked as far as it goes and
// answers `cut`; otherwise any fault answers `malformed` without a walk.
Parsed walk(std::string& buffer, const std::function<void(Event, const Node&)>& on, bool cut_end = false);

}  // namespace xml
}  // namespace quorvella_core::files
