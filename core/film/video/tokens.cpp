/*
 * Connects the @names in a prompt with library assets and the references attached to a generation.
 * library_labels builds the list of names and sources that check_tokens and resolve_source search,
 * and check_tokens relies on its longest-first order. check_tokens rejects a prompt whose tokens
 * don't fit the references, whereas unattached_names only reports assets named without being
 * attached. resolve_source goes from a written reference to its source text, and scene_arg finds
 * the scene a call is about.
 */
#include "core/film/video/tokens.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/canvas/summary.hpp"
#include "core/film/args.hpp"
#include "core/repo/images.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/uploads.hpp"

namespace quorvella_core::film::video {

namespace unicode = quorvella_base::unicode;
using quorvella_gen::models::GenSettings;
using repo::assets::AssetView;

namespace {

constexpr std::string_view middle_dot = "\u00b7";

// The scalar that ends right before byte `at` (which must be above 0).
char32_t scalar_before(std::string_view s, std::size_t at) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead
  // byte. For "é" (C3 A9) with `at` 2, the start moves from 1 to 0 and the whole character is
  // decoded.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return unicode::scalar_at(s, start).code;
}

bool letter_or_digit_at(std::string_view s, std::size_t at) { return unicode::is_alphanumeric(unicode::scalar_at(s, at).code); }

// The end of the text, or a character that is neither alphanumeric nor "_" nor "·".
bool token_ends_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return true;
  const char32_t c = unicode::scalar_at(s, at).code;
  // The dot counts as part of a token because labels contain it: otherwise "@Mara" would be found
  // inside "@Mara·Night" and the longer name would pass as the shorter one.
  return !unicode::is_alphanumeric(c) && c != U'_' && c != U'\u00b7';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; bytes outside ASCII have to be identical, so "É" and "é" differ here.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The bytes of the first `n` characters of `s`, or none when it is shorter.
std::optional<std::size_t> bytes_of_first(std::string_view s, std::size_t n) {
  // Characters differ in byte length, so the offset is summed one by one: the first 2 characters
  // of "née" take 3 bytes.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= s.size()) return std::nullopt;
    at += unicode::scalar_at(s, at).length;
  }
  return at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<Label> library_labels(std::span<const AssetView> assets) {
  std::vector<Label> labels;
  for (const AssetView& a : assets) {
    for (const auto& v : a.variants) labels.push_back({v.label, "var:" + v.id});
    // An asset's own name becomes a label only when has_variants is set; otherwise neither "@"
    // with that name nor its "var:" source can be resolved through this list.
    if (a.has_variants) labels.push_back({a.name, "var:" + a.id});
  }
  // Longer labels come first so that check_tokens tries the more specific name before a shorter
  // one that begins it. The stable sort keeps library order among labels of equal length.
  std::stable_sort(labels.begin(), labels.end(), [](const Label& x, const Label& y) {
    return unicode::scalar_count(x.label) > unicode::scalar_count(y.label);
  });
  return labels;
}

// Finds the name as a whole word. In "Annabel met Ann", the "Ann" at 0 is followed by a letter and
// is passed over, and the one at 12 counts. The comparison is case-sensitive, so unattached_names
// lowers both sides first. An empty name is refused up front because find would match it anywhere.
bool mentions(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (at > 0 && unicode::is_alphanumeric(scalar_before(text, at))) continue;
    if (end < text.size() && letter_or_digit_at(text, end)) continue;
    return true;
  }
  return false;
}

Result<void> check_tokens(std::string_view prompt, const GenSettings& settings, std::span<const Label> labels) {
  std::vector<std::string_view> attached;
  for (const auto& r : settings.references) {
    if (r.label) attached.emplace_back(*r.label);
  }
  for (std::size_t at = prompt.find('@'); at != std::string_view::npos; at = prompt.find('@', at + 1)) {
    const std::size_t from = at + 1;
    const std::string_view rest = prompt.substr(from);
    // A digit must follow "img", so a name such as "@imgo" goes on to the label checks. With two
    // references @img2 passes, while @img0 and @img3 are rejected because numbering starts at 1. A
    // number too large for 64 bits fails to parse and is treated as a name instead.
    if (rest.size() > 3 && rest.substr(0, 3) == "img" && is_digit(rest[3])) {
      std::size_t digits = 3;
      while (digits < rest.size() && is_digit(rest[digits])) ++digits;
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(rest.data() + 3, rest.data() + digits, n);
      if (ec == std::errc{} && end == rest.data() + digits) {
        if (n == 0 || n > settings.references.size()) {
          return Error::rejected(fmt::format(
              "@img{} isn't one of the references (there are {}); @imgN is the Nth entry of `references`", n,
              settings.references.size()));
        }
        continue;
      }
    }
    // An attached label in its exact spelling settles the token, so this has to come before the
    // case-insensitive search, which would reject it.
    const bool named = std::any_of(attached.begin(), attached.end(), [&](std::string_view label) {
      return rest.starts_with(label) && token_ends_at(prompt, from + label.size());
    });
    if (named) continue;
    const std::string lower_rest = unicode::to_lower(rest);
    // A library label matching here is either attached under another spelling or not attached at
    // all, and each gets its own message. An "@" that matches no label is left as ordinary text,
    // so the prompt isn't rejected for it.
    for (const Label& l : labels) {
      // The prompt's own characters under the label, so a boundary is looked for where they end.
      const auto length = bytes_of_first(rest, unicode::scalar_count(l.label));
      if (!length || unicode::to_lower(rest.substr(0, *length)) != unicode::to_lower(l.label)) continue;
      if (!token_ends_at(prompt, from + *length)) continue;
      // The exact spelling was ruled out above, so a match that ignores case means the reference
      // is there and only the writing in the prompt is off.
      for (std::string_view label : attached) {
        if (equal_ascii_case(label, l.label))
          return Error::rejected(fmt::format("Write @{} exactly as the asset is named", label));
      }
      return Error::rejected(fmt::format("The prompt says @{}, but its picture isn't in `references`: add {} (or \"@{}\")",
                                         l.label, l.source, l.label));
    }
  }
  return success();
}

std::vector<std::string> unattached_names(std::string_view prompt, const GenSettings& settings,
                                          std::span<const AssetView> assets) {
  const std::string lower_prompt = unicode::to_lower(prompt);
  std::set<std::string_view> sources;
  for (const auto& r : settings.references) sources.insert(r.source);
  std::vector<std::string> out;
  for (const AssetView& a : assets) {
    std::vector<std::string> locked;
    for (const auto& v : a.variants) {
      if (v.image_id) locked.push_back("@" + v.label);
    }
    // An asset without a locked frame has nothing that could be attached, so it isn't reported.
    if (locked.empty() || sources.contains("var:" + a.id)) continue;
    // One attached variant covers the whole asset, even when the prompt means another of its
    // variants.
    const bool variant_attached =
        std::any_of(a.variants.begin(), a.variants.end(), [&](const auto& v) { return sources.contains("var:" + v.id); });
    if (variant_attached || !mentions(lower_prompt, unicode::to_lower(a.name))) continue;
    // An asset Mara with Day and Night locked might read "Mara (@Mara·Day, @Mara·Night)", so the
    // reader sees what can be attached.
    out.push_back(fmt::format("{} ({})", a.name, fmt::join(locked, ", ")));
  }
  return out;
}

Result<std::string> resolve_source(const db::Db& db, std::string_view project_id, std::span<const Label> labels,
                                   std::string_view written) {
  const std::string_view text = unicode::trim(written);
  if (text.starts_with('@')) {
    std::string name;
    const std::string_view rest = text.substr(1);
    const std::string spaced = fmt::format(" {} ", middle_dot);
    // Spaces around the dot are dropped to match how labels are written: "@Mara · Night" is looked
    // up as "Mara·Night". Everything else is copied byte by byte, which leaves multi-byte
    // characters intact.
    for (std::size_t at = 0; at < rest.size();) {
      if (rest.substr(at).starts_with(spaced)) {
        name += middle_dot;
        at += spaced.size();
      } else {
        name += rest[at++];
      }
    }
    // If two labels are equal apart from ASCII case, the first in the list wins.
    for (const Label& l : labels) {
      if (equal_ascii_case(l.label, name)) return l.source;
    }
    return Error::rejected(fmt::format("No asset called @{}; scene_cast and list_assets show each one's @name", name));
  }
  const auto source = quorvella_gen::models::Source::parse(text);
  if (!source) {
    return Error::rejected(
        fmt::format("{} isn't a reference: write @Name, var:<id>, img:<image_id> or up:<upload_id>", text));
  }
  using Kind = quorvella_gen::models::Source::Kind;
  switch (source->kind) {
    case Kind::image: {
      // The image itself isn't needed; the lookup is made so that an id not found in this project
      // returns its error.
      BOOST_OUTCOME_TRY(repo::images::get_image_in_project(db, project_id, source->id));
      return std::string(text);
    }
    case Kind::upload: {
      if (!repo::uploads::upload_path(db, project_id, source->id))
        return Error::rejected(fmt::format("No upload {} in this film", source->id));
      return std::string(text);
    }
    case Kind::variant:
      break;
  }
  // A variant source is checked against the labels instead of the database, so it is accepted only
  // if library_labels produced it. The comparison is on the full text, prefix included.
  const bool known = std::any_of(labels.begin(), labels.end(), [&](const Label& l) { return l.source == text; });
  if (!known) return Error::rejected(fmt::format("No asset {}, in this film; see scene_cast or list_assets", source->id));
  return std::string(text);
}

Result<models::Scene> scene_arg(const db::Db& db, std::string_view project_id, const boost::json::value& a) {
  std::optional<std::string> written = args::text(a, "scene");
  if (!written) written = args::text(a, "scene_code");
  // The view points into `written`, which has to stay alive and unchanged until the lookups are
  // done.
  const std::string_view text = written ? unicode::trim(*written) : std::string_view();
  if (text.empty()) return Error::rejected("pass scene (its code, like S01)");
  auto folder = repo::scenes::get_scene(db, project_id, text);
  // Any failure of the first lookup leads to a search by code, so the error the caller sees is the
  // one from that search.
  if (!folder) return canvas::summary::scene_by_code(db, project_id, text);
  // The first lookup can return a folder of another kind, such as an asset, which has to be
  // refused here.
  if (folder.value().kind != "scene")
    return Error::rejected(fmt::format("{} isn't a scene; videos are made for scenes", folder.value().code));
  return std::move(folder).value();
}

}  // namespace quorvella_core::film::video
