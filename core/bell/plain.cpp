/*
 * Replaces each well-formed mention token with "@" and the name, and copies all other text
 * unchanged. One scan runs from left to right, and whatever fails the check stays in the output as
 * it was typed.
 */
#include <algorithm>

#include "base/unicode.hpp"
#include "core/bell/bell.hpp"

namespace quorvella_core::bell {

namespace {

constexpr std::size_t most_name_chars = 80;
constexpr std::size_t most_id_bytes = 64;

// Accepts ASCII only and compares ranges directly, so the answer doesn't depend on the locale.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool well_formed(std::string_view name, std::string_view id) {
  // The name is counted in scalar values and the id in bytes, which for the ASCII an id may hold
  // are the same as characters. A line break in the name rules the token out.
  const std::size_t chars = quorvella_base::unicode::scalar_count(name);
  return chars >= 1 && chars <= most_name_chars && name.find('\n') == std::string_view::npos && !id.empty() &&
         id.size() <= most_id_bytes && std::all_of(id.begin(), id.end(), id_char);
}

}  // namespace

std::string plain(std::string_view text) {
  constexpr std::string_view open = "@[";
  constexpr std::string_view middle = "](u:";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = text.find(open, at);
    if (start == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, start - at));
    // In "Hi @[Bo](u:7)" start is 3, name_at 5, mid 7, id_at 11 and close 12, so the scan goes on
    // at 13.
    const std::size_t name_at = start + open.size();
    const std::size_t mid = text.find(middle, name_at);
    // npos is passed along and never added to, which would wrap around to a small offset. The
    // single test on close then covers both a missing middle and a missing bracket.
    const std::size_t id_at = mid == std::string_view::npos ? mid : mid + middle.size();
    const std::size_t close = mid == std::string_view::npos ? mid : text.find(')', id_at);
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(name_at, mid - name_at);
      const std::string_view id = text.substr(id_at, close - id_at);
      if (well_formed(name, id)) {
        out += '@';
        out.append(name);
        at = close + 1;
        continue;
      }
    }
    // Malformed: keep the opening and read on right after it, where another token may start.
    out.append(open);
    // The scan moves forward by at least the two bytes of the opening, so the loop ends.
    // "@[A](u:!) @[Bo](u:7)" becomes "@[A](u:!) @Bo", since "!" can't be in an id.
    at = name_at;
  }
}

}  // namespace quorvella_core::bell
