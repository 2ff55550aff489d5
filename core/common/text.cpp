/*
 * Cleans, compares, measures and encodes UTF-8 text. Trimming, squeezing and cutting step by the
 * byte length of each scalar, so they don't split a character; percent_encode works on single
 * bytes.
 */
#include "core/common/text.hpp"

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace quorvella_core::common::text {

namespace u = quorvella_base::unicode;

std::string squeeze(std::string_view s) {
  std::string out;
  // White space is only noted, and one space is written before the next visible scalar, so none is
  // left at the ends: "  a   b " gives "a b".
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const u::Scalar c = u::scalar_at(s, i);
    if (u::is_white_space(c.code)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  s = u::trim_end(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const u::Scalar c = u::scalar_at(s, i);
    if (!u::is_white_space(c.code)) break;
    i += c.length;
  }
  return s.substr(i);
}

bool nocase_equal(std::string_view a, std::string_view b) { return quorvella_base::ascii::equal_nocase(a, b); }

std::size_t length(std::string_view s) { return u::scalar_count(s); }

std::string_view first(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) i += u::scalar_at(s, i).length;
  return s.substr(0, i);
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case. U+00E9, two bytes in UTF-8, becomes
  // "%C3%A9".
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvella_core::common::text
