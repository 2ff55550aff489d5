/*
 * Checks how positioned spans of a PDF page become lines of text: spans are grouped by y, ordered
 * by x, indented from the left margin and joined with spaces where the gap is wide enough.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/files/pdf.hpp"

namespace {

using quorvella_core::files::layout_lines;
using quorvella_core::files::Span;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(LayoutLines, GroupsIndentsAndSpacesSpans) {
  struct Case {
    const char* what;
    std::vector<Span> spans;
    std::string want;
  };
  // A span is x, y, size and text, with smaller y first. Lines join within half the size, 6 points
  // at size 12, and sizes under 4 count as 4. An indent step is 0.6 of the size: 28.8 / 7.2 gives
  // 4 spaces, and 3 / 6 rounds up to 1. A letter counts as half the size wide, so "Hello" at 72
  // ends at 102, and 105 leaves a gap of 3, exactly a quarter of 12.
  const Case cases[] = {
      {"within half the size share a line", {{72, 700, 12, "a"}, {72, 706, 12, "b"}}, "ab\n"},
      {"past it they do not", {{72, 700, 12, "a"}, {72, 707, 12, "b"}}, "a\nb\n"},
      {"small sizes use the floor of 4", {{72, 700, 2, "a"}, {72, 702, 2, "b"}}, "ab\n"},
      {"small sizes past the floor's limit", {{72, 700, 2, "a"}, {72, 702.5F, 2, "b"}}, "a\nb\n"},
      {"indent of 28.8 points at size 12", {{72, 100, 12, "m"}, {100.8F, 200, 12, "x"}}, "m\n    x\n"},
      {"half a step rounds away from zero", {{72, 100, 12, "m"}, {75, 200, 10, "x"}}, "m\n x\n"},
      {"two steps at size 10", {{72, 100, 12, "m"}, {84, 200, 10, "x"}}, "m\n  x\n"},
      {"the indent stops at 60", {{72, 100, 12, "m"}, {1072, 200, 12, "x"}}, "m\n" + std::string(60, ' ') + "x\n"},
      {"a gap of exactly a quarter size is no space", {{72, 700, 12, "Hello"}, {105, 700, 12, "world"}}, "Helloworld\n"},
      {"a wider gap is one space", {{72, 700, 12, "Hello"}, {105.1F, 700, 12, "world"}}, "Hello world\n"},
      {"a span that begins with a space gets none", {{72, 700, 12, "Hello"}, {105.1F, 700, 12, " world"}}, "Hello world\n"},
      {"a text that ends with a space gets none", {{72, 700, 12, "Hello "}, {105.1F, 700, 12, "world"}}, "Hello world\n"},
      {"right to left comes out left to right",
       {{200, 700, 12, "c"}, {136, 700, 12, "b"}, {72, 700, 12, "a"}},
       "a b c\n"},
      {"equal x keeps the y order", {{72, 703, 12, "q"}, {72, 700, 12, "p"}}, "pq\n"},
      {"a NaN x is no margin and no indent",
       {{80, 200, 12, "a"}, {92, 300, 12, "b"}, {nan, 100, 12, "n"}},
       "n\na\n  b\n"},
      {"white-space spans are dropped, margins too", {{0, 100, 12, "  "}, {72, 100, 12, " a "}}, " a \n"},
      {"no spans, no text", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_lines(c.spans), c.want) << c.what;
}

TEST(LayoutLines, NaNPositionsNeverBreakTheSort) {
  std::vector<Span> spans;
  // Comparing NaN with < is false both ways, which breaks the ordering std::sort relies on and
  // makes its behaviour undefined.
  for (int i = 0; i < 200; ++i) {
    spans.push_back(Span{i % 3 == 0 ? nan : static_cast<float>(i), i % 5 == 0 ? nan : static_cast<float>(i % 17),
                         12, "w"});
  }
  // Where such spans land is left open; the test only asks that none is lost or repeated.
  const std::string out = layout_lines(spans);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'w'), 200);
}

}  // namespace
