/*
 * Builds the text a run sends. `resolved_prompt` picks the path: with video settings the work goes
 * to `video_prompt` if the model is found, otherwise `image_prompt` runs with the row's template
 * or the default one. There labels are replaced first, then "@img" numbers, and markers are
 * dropped last because they shield words already put in. A reference is named by its 1-based place
 * among all references, labelled or not, so descriptions, replaced tokens and guidance lines agree
 * on the number.
 */
#include "gen/capabilities/prompts.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/video/prompt.hpp"

namespace quorvella_gen::capabilities {

namespace unicode = quorvella_base::unicode;
using models::GenSettings;
using models::Ref;

namespace {

constexpr std::string_view default_template = "image {n}";

std::string ordinal(std::uint64_t n) {
  static constexpr std::array<std::string_view, 20> words = {
      "first",     "second",    "third",       "fourth",     "fifth",      "sixth",      "seventh",
      "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",    "thirteenth", "fourteenth",
      "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth", "twentieth"};
  if (n >= 1 && n <= 20) return std::string(words[n - 1]);
  std::string_view suffix = "th";
  // Numbers ending in 11 to 13 keep "th": 21 gives "21st", but 111 gives "111th" because 111 % 100
  // is 11.
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

// "Hero·Young" is shown as "Hero (Young)".
std::string display_name(std::string_view label) {
  std::size_t dot = label.find("·");
  if (dot == std::string_view::npos) return std::string(label);
  // "·" takes more than one byte in UTF-8, so the second part starts after the separator's full
  // size, not one byte on.
  return fmt::format("{} ({})", label.substr(0, dot), label.substr(dot + std::string_view("·").size()));
}

}  // namespace

std::string capitalised(std::string_view text) {
  if (text.empty()) return {};
  // The first character may span several bytes; cutting after one byte would split a letter such
  // as "é".
  std::size_t first = unicode::scalar_at(text, 0).length;
  return unicode::to_upper(text.substr(0, first)) + std::string(text.substr(first));
}

std::string ref_name(std::string_view tmpl, std::uint64_t n) {
  // The ordinal words hold no braces, so the second pass can only hit an "{n}" of the template
  // itself. "{ordinal} picture" with 2 gives "second picture".
  return detail::replace_all(detail::replace_all(tmpl, "{ordinal}", ordinal(n)), "{n}", fmt::format("{}", n));
}

namespace detail {

// `from` must not be empty, or `at` would stop advancing. The search runs over the source text
// only, so a `to` that contains `from` isn't replaced again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at);
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> labels_longest_first(const std::vector<Ref>& refs) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].label) out.emplace_back(i + 1, *refs[i].label);
  }
  // With "Anna" and "Anna Maria", the longer label has to be replaced first, or "Anna" would take
  // the front of "@Anna Maria". Length is in bytes, and equal lengths keep reference order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  return out;
}

std::string_view name_part(std::string_view label) { return label.substr(0, label.find("·")); }

std::string replace_positional(std::string_view text,
                               const std::function<std::optional<std::string>(std::string_view digits)>& token) {
  constexpr std::string_view prefix = "@img";
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(prefix, from);
    if (at == std::string_view::npos) break;
    std::size_t digits = at + prefix.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(text, from, at - from);
    std::optional<std::string> words;
    if (end > digits) words = token(text.substr(digits, end - digits));
    if (words) {
      out += *words;
      from = end;
    } else {
      out += prefix;
      // Only the prefix is consumed here; digits that `token` declined are copied as plain text by
      // the next append.
      from = digits;
    }
  }
  out.append(text, from);
  return out;
}

std::string remove_markers(std::string_view text) {
  // The explicit length keeps the zero byte, which would otherwise end the literal. Pairs go
  // before lone markers: once the markers were erased, the "@" in front of them could no longer be
  // told from a typed one.
  std::string out = replace_all(text, std::string_view("@\0", 2), "");
  std::erase(out, marker);
  return out;
}

}  // namespace detail

std::string image_prompt(const GenSettings& settings, std::optional<std::string_view> tmpl_given) {
  const std::string_view tmpl = tmpl_given.value_or(default_template);
  const auto& refs = settings.references;

  std::vector<std::string> descriptions;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Labelled references are described ahead of the prompt; the unlabelled ones get their
    // guidance line after it. A second reference "Hero·Young" without a role reads "Image 2 is
    // Hero (Young), a reference."
    if (!refs[i].label) continue;
    descriptions.push_back(fmt::format("{} is {}, {}.", capitalised(ref_name(tmpl, i + 1)),
                                       display_name(*refs[i].label), refs[i].role.value_or("a reference")));
  }

  std::string prompt(unicode::trim_end(settings.prompt));
  for (const auto& [n, label] : detail::labels_longest_first(refs)) {
    std::string replacement = fmt::format("{}{} ({})", detail::marker, detail::name_part(label), ref_name(tmpl, n));
    prompt = models::replace_token(prompt, label, replacement);
  }
  prompt = detail::replace_positional(prompt, [&](std::string_view digits) -> std::optional<std::string> {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits too large for 64 bits give none, so the token stays as typed. Leading zeros are
    // harmless: "@img07" becomes "image 7" with the default template.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return ref_name(tmpl, n);
  });
  prompt = detail::remove_markers(prompt);

  std::vector<std::string> guidance;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].label) continue;
    auto line = models::wording_for(refs[i].kind, capitalised(ref_name(tmpl, i + 1)));
    if (line) guidance.push_back(std::move(*line));
  }

  std::string out;
  if (!descriptions.empty()) out = fmt::format("{}\n\n", fmt::join(descriptions, " "));
  out += prompt;
  if (!guidance.empty()) out += fmt::format("\n\n{}", fmt::join(guidance, "\n"));
  return out;
}

std::string resolved_prompt(const GenSettings& settings) {
  auto row = model(settings.model_id);
  if (settings.video) {
    if (row) return video::video_prompt(row.value(), settings);
    // Without a row there are no model rules to word the references by, so the tokens stay in the
    // prompt.
    return std::string(unicode::trim_end(settings.prompt));
  }
  if (row && row.value().ref_token) return image_prompt(settings, *row.value().ref_token);
  return image_prompt(settings);
}

}  // namespace quorvella_gen::capabilities
