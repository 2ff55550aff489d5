/*
 * Picks the first non-blank line of the answer, strips its decoration in a fixed order, then
 * measures and cuts it in Unicode scalar values, so valid UTF-8 isn't split inside a character.
 */
#include "core/assistant/title/clean.hpp"

#include "base/unicode.hpp"

namespace quorvella_core::assistant::title {

namespace {

std::string_view trim(std::string_view t) { return quorvella_base::unicode::trim(t); }

// Unicode scalar values of valid UTF-8: every byte that doesn't continue a sequence.
std::size_t scalars(std::string_view t) {
  std::size_t n = 0;
  for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte length of the first `n` scalar values.
std::size_t bytes_of(std::string_view t, std::size_t n) {
  // Stops at the lead byte of scalar n + 1, which keeps every continuation byte of scalar n: for
  // "éa" and n = 1 the result is 2.
  std::size_t at = 0;
  for (; at < t.size(); ++at) {
    if ((static_cast<unsigned char>(t[at]) & 0xC0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return at;
}

}  // namespace

std::string clean(std::string_view answer) {
  std::string_view line;
  bool found = false;
  // An empty answer still gets one pass; after the last line `start` is size + 1, which ends the
  // loop.
  for (std::size_t start = 0; start <= answer.size() && !found;) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view piece = answer.substr(start, end - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!trim(piece).empty()) {
      line = trim(piece);
      found = true;
    }
    start = end + 1;
  }
  if (!found) return "";
  while (line.starts_with("Title:")) line.remove_prefix(6);
  line = trim(line);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '*' || c == '`'; };
  while (!line.empty() && quote(line.front())) line.remove_prefix(1);
  while (!line.empty() && quote(line.back())) line.remove_suffix(1);
  while (!line.empty() && (line.back() == '.' || line.back() == '!')) line.remove_suffix(1);
  line = trim(line);
  // 61 scalars become the first 59 plus the ellipsis, 60 in all; exactly 60 stay whole.
  if (scalars(line) > 60) return std::string(line.substr(0, bytes_of(line, 59))) + "\u2026";
  return std::string(line);
}

}  // namespace quorvella_core::assistant::title
