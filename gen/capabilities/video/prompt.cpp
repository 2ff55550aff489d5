/*
 * Rewrites the prompt in two passes over one string: labels first, then "@img" positions. Words
 * put in for a label carry a marker in front through the positional pass, so the markers must come
 * off last.
 */
#include "gen/capabilities/video/prompt.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "gen/capabilities/prompts.hpp"

namespace quorvella_gen::capabilities::video {

std::string video_prompt(const ModelRow& row, const models::GenSettings& settings) {
  std::string prompt(quorvella_base::unicode::trim_end(settings.prompt));
  if (!row.video) return prompt;
  const std::string& ref_token = row.video->ref_token;
  const std::string& named = row.video->named_token ? *row.video->named_token : ref_token;

  // Longer labels go first, so a label that begins another one doesn't take part of it.
  for (const auto& [n, label] : detail::labels_longest_first(settings.references)) {
    // "{n}" is filled before "{name}", so a "{n}" inside a label's own name stays as typed.
    std::string words = detail::replace_all(detail::replace_all(named, "{n}", fmt::format("{}", n)), "{name}",
                                            detail::name_part(label));
    prompt = models::replace_token(prompt, label, std::string(1, detail::marker) + words);
  }
  // Positions keep their digits as written: "@img007" names reference "007".
  prompt = detail::replace_positional(prompt, [&](std::string_view digits) -> std::optional<std::string> {
    return detail::replace_all(ref_token, "{n}", digits);
  });
  return detail::remove_markers(prompt);
}

}  // namespace quorvella_gen::capabilities::video
