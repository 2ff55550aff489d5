/*
 * Trims the text and strips a fence and preamble in that order, so a leftover fence tag can go as
 * preamble.
 */
#include "core/assistant/brief/clean.hpp"

#include "base/unicode.hpp"

namespace quorvella_core::assistant::brief {

std::string clean(std::string_view text) {
  using quorvella_base::unicode::trim;
  constexpr std::string_view fence = "```";
  std::string_view t = trim(text);
  if (t.starts_with("```markdown")) t.remove_prefix(11);
  else if (t.starts_with("```md")) t.remove_prefix(5);
  else if (t.starts_with(fence)) t.remove_prefix(3);
  if (t.size() > 2 && t.ends_with(fence)) t.remove_suffix(3);
  t = trim(t);
  // A short preamble before the first heading goes.
  if (!t.starts_with('#')) {
    // "text\n# A" gives 4 and keeps "# A"; a heading whose line feed lies past byte 199 leaves the
    // text whole.
    const std::size_t at = t.find("\n#");
    if (at != std::string_view::npos && at <= 199) t = trim(t.substr(at + 1));
  }
  return std::string(t);
}

}  // namespace quorvella_core::assistant::brief
