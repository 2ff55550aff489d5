/*
 * Walks both texts in step, one run of digits or non-digits at a time, and stops at the first pair
 * that differs. Two digit runs compare by value, any other pair as lower-cased text. When all runs
 * tie, the original bytes decide.
 */
#include "core/models/natural.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace quorvella_core::models {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits off the next maximal run of ASCII digits or of anything else.
std::string_view next_chunk(std::string_view& rest) {
  // `rest` must not be empty, as its first character picks the kind of run. "S10A" gives "S", "10"
  // and "A" over three calls.
  const bool digits = is_digit(rest.front());
  std::size_t n = 1;
  while (n < rest.size() && is_digit(rest[n]) == digits) ++n;
  std::string_view chunk = rest.substr(0, n);
  rest.remove_prefix(n);
  return chunk;
}

// Never converts to an integer, so a run of any length works. Without leading zeros the longer
// number is the larger: "007" becomes "7" and sorts before "12". A run of zeros alone becomes
// empty, the smallest.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

using quorvella_base::ascii::lower;

// Case-blind comparison as bytes of the lower-cased texts.
std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(lower(a[i])) <=> static_cast<unsigned char>(lower(b[i]));
      if (c != 0) return c;
    }
    return a.size() <=> b.size();
  }
  // The lowered texts are used only within this expression, so the views don't outlive them.
  return std::string_view(quorvella_base::unicode::to_lower(a)) <=> std::string_view(quorvella_base::unicode::to_lower(b));
}

}  // namespace

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  std::string_view ra = a;
  std::string_view rb = b;
  while (!ra.empty() && !rb.empty()) {
    std::string_view ca = next_chunk(ra);
    std::string_view cb = next_chunk(rb);
    std::strong_ordering c = std::strong_ordering::equal;
    if (is_digit(ca.front()) && is_digit(cb.front())) {
      c = compare_numbers(ca, cb);
    } else {
      c = compare_text(ca, cb);
    }
    if (c != 0) return c;
  }
  // "S2" and "s02" tie on every run and get here, where the byte "S" sorts before "s".
  if (ra.empty() && rb.empty()) return a <=> b;
  // The text with fewer chunks is smaller.
  return ra.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace quorvella_core::models
