#pragma once
// ASCII case for the protocol words of file names and headers (extensions, header names, hex
// digits), where Unicode case rules would be wrong. Text people read goes through unicode.hpp.

#include <string>
#include <string_view>

namespace quorvella_base::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

constexpr bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvella_base::ascii
