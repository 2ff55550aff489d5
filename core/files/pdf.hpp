#pragma once
// PDF text: each page laid out as indented lines from the positions of its text.

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/files/extract.hpp"

namespace quorvella_core::files {

// One positioned piece of a page's text. y is measured from the top edge of the page, so
// smaller y is higher up; all values in PDF points.
struct Span {
  float x = 0;
  float y = 0;
  float size = 0;  // font size
  std::string text;
};

// One page's spans as lines, each ending with LF; empty when no span holds more than white space.
std::string layout_lines(std::vector<Span> spans);

// The pages' texts joined by FORM FEED (none below 20 non-space characters) and the page count;
// refused when the document can't be opened or is locked by a password.
Result<Extracted> pdf_text(std::string_view bytes);

}  // namespace quorvella_core::files
