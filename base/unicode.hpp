#pragma once
// Unicode text rules through ICU, on UTF-8 text. Invalid sequences read as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvella_base::unicode {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and the Kelvin sign "k".
std::string to_lower(std::string_view utf8);

// Full Unicode upper-casing (root locale), so "ß" becomes "SS".
std::string to_upper(std::string_view utf8);

// One scalar value read from UTF-8 text: the code point and how many bytes it took.
struct Scalar {
  char32_t code;
  std::size_t length;
};

// The scalar starting at byte `at` (which must be inside the text); an invalid sequence reads
// as U+FFFD over the bytes that make it invalid.
Scalar scalar_at(std::string_view utf8, std::size_t at);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// How many scalar values the text holds.
std::size_t scalar_count(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Alphabetic, or a number (decimal digit, letter number or other number).
bool is_alphanumeric(char32_t c);

// The text without its trailing white space, in the sense above.
std::string_view trim_end(std::string_view utf8);

// The text without white space at either end.
std::string_view trim(std::string_view utf8);

// NFKC: compatibility decomposition, then canonical composition ("ﬁ" becomes "fi", "１" becomes "1").
std::string nfkc(std::string_view utf8);

// NFC: canonical decomposition, then composition ("e" + U+0301 becomes "é"). All-ASCII text
// comes back as it is, without normalising.
std::string nfc(std::string_view utf8);

// Appends the scalar value `c` in UTF-8.
void append_utf8(std::string& out, char32_t c);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace quorvella_base::unicode
