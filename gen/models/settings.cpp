/*
 * Derives reference ids and guidance sentences, splits source texts and rewrites "@" names in a
 * prompt. `Ref::make` hashes the source through `ref_id` and stores it without calling
 * `Source::parse`, so a text that `parse` would refuse still makes a `Ref`. `replace_token` rests
 * on `token_at`, which in turn asks `is_word` where a name ends. Nothing is kept between calls;
 * each result depends on the arguments alone.
 */
#include "gen/models/settings.hpp"

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/unicode.hpp"

namespace quorvella_gen::models {

namespace {

// The middle dot counts as part of a name, so "@Mira·2" holds no token "Mira".
bool is_word(char32_t c) { return c == U'_' || c == U'\u00B7' || quorvella_base::unicode::is_alphanumeric(c); }

// Whether `name` stands at byte `at` of the text as a whole token.
bool token_at(std::string_view text, std::size_t at, std::string_view name) {
  if (text.substr(at, name.size()) != name) return false;
  std::size_t after = at + name.size();
  // Only the end is tested, as the caller has already found the "@" in front. The size check comes
  // first so that no scalar is read past the text.
  return after == text.size() || !is_word(quorvella_base::unicode::scalar_at(text, after).code);
}

}  // namespace

std::string_view to_string(RefKind kind) {
  switch (kind) {
    case RefKind::plain:
      return "plain";
    case RefKind::character:
      return "character";
    case RefKind::location:
      return "location";
    case RefKind::look:
      return "look";
    case RefKind::prop:
      return "prop";
  }
  return "plain";
}

std::optional<std::string> wording_for(RefKind kind, std::string_view name) {
  switch (kind) {
    case RefKind::plain:
      return std::nullopt;
    case RefKind::character:
      return fmt::format("{}: this is the character; keep the face, hair and build identical.", name);
    case RefKind::location:
      return fmt::format("{}: this is the location; keep its layout, architecture and set dressing.", name);
    case RefKind::look:
      return fmt::format("{}: use only for the look (palette, lighting, rendering), not its content.", name);
    case RefKind::prop:
      return fmt::format("{}: include this prop exactly as shown.", name);
  }
  return std::nullopt;
}

std::string ref_id(std::string_view source) { return "r_" + quorvella_base::blake3_hex(source).substr(0, 12); }

std::optional<Source> Source::parse(std::string_view source) {
  // The first colon splits, so "img:a:b" gives the identifier "a:b". "img:" gives none, and
  // prefixes must match in case.
  std::size_t colon = source.find(':');
  if (colon == std::string_view::npos || colon + 1 == source.size()) return std::nullopt;
  std::string_view prefix = source.substr(0, colon);
  std::string id(source.substr(colon + 1));
  if (prefix == "img") return Source{Kind::image, std::move(id)};
  if (prefix == "up") return Source{Kind::upload, std::move(id)};
  if (prefix == "var") return Source{Kind::variant, std::move(id)};
  return std::nullopt;
}

Ref Ref::make(std::string source, RefKind kind) {
  Ref r;
  // The id is taken before the move below empties `source`.
  r.id = ref_id(source);
  r.source = std::move(source);
  r.kind = kind;
  return r;
}

std::string replace_token(std::string_view text, std::string_view name, std::string_view replacement,
                          std::span<const std::string> live_labels) {
  // "@" alone would match every "@", the markers of earlier replacements included.
  if (name.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find('@', from);
    if (at == std::string_view::npos) break;
    std::size_t start = at + 1;
    // Only the "@" is passed over, so in "@@Mira" the second one is still tried.
    if (text.substr(start, name.size()) != name) {
      out.append(text, from, start - from);
      from = start;
      continue;
    }
    std::size_t end = start + name.size();
    bool longer = false;
    for (const std::string& label : live_labels) {
      // With `name` "Mira" and the label "Mira Jones", "@Mira Jones" is kept, but in "@Mira
      // Jonesy" the label ends inside a word, so "@Mira" is replaced.
      if (label.size() > name.size() && token_at(text, start, label)) {
        longer = true;
        break;
      }
    }
    out.append(text, from, at - from);
    if (token_at(text, start, name) && !longer) {
      out.push_back('@');
      out.append(replacement);
    } else {
      out.append(text, at, end - at);
    }
    // The search goes on in `text`, never in `out`, so a replacement that itself holds "@" and the
    // name isn't replaced again.
    from = end;
  }
  out.append(text, from);
  return out;
}

}  // namespace quorvella_gen::models
