/*
 * Translates a wanted file between its forms: log text and key, a JSON item, a path relative to a
 * film folder, and a full path on disk. want_at goes from path to want by folder name and hash.
 * dest_of goes the other way: it builds the path of a derived size from fixed patterns, but looks
 * an original up in the database, since the hash alone gives neither folder nor extension.
 */
#include "core/blobs/wants.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/overload.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

namespace {

// Both letter cases pass and nothing is folded to one case, so the hash is used later exactly as
// written.
bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A picture size of the ladder, written in decimal (a leading "+" allowed when `plus`).
bool ladder_size(std::string_view n, bool plus) {
  if (plus && n.starts_with('+')) n.remove_prefix(1);
  // Digits only, so a second sign fails: with `plus` set, "+512" passes and "++512" does not.
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // A number too large for 32 bits sets ec and counts as off the ladder.
  if (ec != std::errc() || end != n.data() + n.size()) return false;
  return v == 128 || v == 256 || v == 512 || v == 1024 || v == 2048;
}

}  // namespace

std::string debug(const Want& want) {
  return std::visit(quorvella_base::Overload{
                        [](const Original& o) { return fmt::format("Original({})", quorvella_base::debug_quoted(o.hash)); },
                        [](const Size& s) { return fmt::format("Size({}, {})", quorvella_base::debug_quoted(s.of_hash), quorvella_base::debug_quoted(s.size)); },
                        [](const File& f) { return fmt::format("File({})", quorvella_base::debug_quoted(f.rel)); },
                    },
                    want);
}

// The kind is part of the debug text, so an original and a document with the same string get
// different keys, such as p1|Original("h") and p1|File("h").
std::string key_of(std::string_view project, const Want& want) { return fmt::format("{}|{}", project, debug(want)); }

boost::json::object item(const Want& want) {
  boost::json::object o;
  std::visit(quorvella_base::Overload{
                 [&](const Original& w) {
                   o["hash"] = w.hash;
                   o["size"] = "o";
                 },
                 [&](const Size& w) {
                   o["hash"] = w.of_hash;
                   o["size"] = w.size;
                 },
                 [&](const File& w) { o["rel"] = w.rel; },
             },
             want);
  return o;
}

// Falls back to File when folder, hash or size doesn't fit, so a path always yields some want.
// With H as 64 hex digits, thumbs/H.webp becomes Size(H, "thumb"), while thumbs/notes.webp stays a
// File with its whole path.
Want want_at(std::string_view rel) {
  const auto slash = rel.find('/');
  if (slash == std::string_view::npos) return File{std::string(rel)};
  const std::string_view folder = rel.substr(0, slash);
  const std::string_view name = rel.substr(slash + 1);
  const std::string_view stem = name.substr(0, name.find('.'));
  // The stem ends at the first dot, so without the slash test images/H.d/a.png would count as the
  // original H.
  const bool hashed = hex64(stem) && name.find('/') == std::string_view::npos;
  if (hashed) {
    if (folder == "images" || folder == "videos" || folder == "uploads") return Original{std::string(stem)};
    if (folder == "posters") return Size{std::string(stem), "poster"};
    if (folder == "strips") return Size{std::string(stem), "strip"};
    if (folder == "thumbs") return Size{std::string(stem), "thumb"};
  }
  if (folder == "variants") {
    const auto inner = name.find('/');
    if (inner != std::string_view::npos && hex64(name.substr(0, inner))) {
      const std::string_view rest = name.substr(inner + 1);
      const std::string_view n = rest.substr(0, rest.find('.'));
      // variants/H/512.jpg gives Size(H, "512"); variants/H/500.jpg is off the ladder and falls
      // through to File.
      if (ladder_size(n, false)) return Size{std::string(name.substr(0, inner)), std::string(n)};
    }
  }
  return File{std::string(rel)};
}

std::optional<std::string> rel_in(std::string_view dir, std::string_view path) {
  // The slash test keeps out a sibling with the same prefix: with dir /f/a, the path /f/ab/x.png
  // has "b" where the slash must be. The length test before it keeps the index in range.
  if (dir.empty() || !path.starts_with(dir) || path.size() <= dir.size() || path[dir.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(dir.size() + 1);
  if (!quorvella_schema::valid_rel(rest)) return std::nullopt;
  return std::string(rest);
}

fs::path png_twin(const fs::path& dest) {
  fs::path twin = dest;
  twin.replace_extension(".png");
  return twin;
}

Result<std::optional<std::pair<fs::path, std::string>>> dest_of(const db::Conn& db, std::string_view project,
                                                                 const Want& want) {
  using Out = std::optional<std::pair<fs::path, std::string>>;
  auto r = db.read();
  BOOST_OUTCOME_TRY(auto dir, r->query_optional<std::string>(
                                  "SELECT dir FROM projects WHERE id = ?1 AND account_id IS NOT NULL AND dir IS NOT NULL",
                                  project));
  if (!dir) return Out{};
  std::optional<std::string> rel;
  if (const auto* o = std::get_if<Original>(&want)) {
    BOOST_OUTCOME_TRY(auto path, r->query_optional<std::optional<std::string>>(
                                     "SELECT path FROM images_here WHERE project_id = ?1 AND hash = ?2 UNION ALL SELECT "
                                     "path FROM uploads_here WHERE project_id = ?1 AND sha256 = ?2\n                     "
                                     "UNION ALL SELECT path FROM videos_here WHERE project_id = ?1 AND hash = ?2 LIMIT 1",
                                     project, o->hash));
    if (!path || !*path) return Out{};
    // The stored path must lie inside the film folder; otherwise rel stays empty and the want has
    // no destination.
    rel = rel_in(*dir, **path);
  } else if (const auto* s = std::get_if<Size>(&want)) {
    if (!hex64(s->of_hash)) return Out{};
    if (s->size == "thumb")
      rel = fmt::format("thumbs/{}.webp", s->of_hash);
    else if (s->size == "strip")
      rel = fmt::format("strips/{}.webp", s->of_hash);
    else if (s->size == "poster")
      rel = fmt::format("posters/{}.webp", s->of_hash);
    else if (ladder_size(s->size, true))
      rel = fmt::format("variants/{}/{}.jpg", s->of_hash, s->size);
  } else if (const auto* f = std::get_if<File>(&want)) {
    if (quorvella_schema::valid_rel(f->rel)) rel = f->rel;
  }
  if (!rel) return Out{};
  // Braces evaluate left to right, so the full path is built from rel before rel is moved out.
  return Out{std::pair{fs::path(*dir) / *rel, std::move(*rel)}};
}

}  // namespace quorvella_core::blobs
