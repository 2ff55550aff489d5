/*
 * Builds the film that the media command tests start from, and compares a command's JSON answer
 * with a description of its shape. The constructor fills the database and the test folder through
 * the core and plain SQL, in an order where later rows use earlier ids. A test then takes
 * outbox_mark, makes a call and passes the mark to origins_since to see who wrote the new rows.
 * misfit walks answer and shape together and returns the first departure as text, so an assertion
 * can print it.
 */
#include "tests/app/commands_media_fixture.hpp"

#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/api/files.hpp"
#include "core/api/library.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace quorvella_test {

namespace json = boost::json;
namespace api = quorvella_core::api;
namespace fs = std::filesystem;

namespace {

// Signed and unsigned integers share one name, since the parser picks between them by size. A
// double stays "number" even when whole, so 3.0 does not fit "integer".
std::string kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "?";
}

// Compares whole names between bars: for "string|null" and "null" the first round takes "string",
// drops seven characters and then matches "null".
bool one_of(std::string_view names, std::string_view kind) {
  while (!names.empty()) {
    const auto bar = names.find('|');
    if (names.substr(0, bar) == kind) return true;
    if (bar == std::string_view::npos) break;
    names.remove_prefix(bar + 1);
  }
  return false;
}

std::string check(bool ok, const std::string& at, std::string_view wanted, const json::value& got) {
  return ok ? "" : fmt::format("{}: wanted {}, got {}", at.empty() ? "." : at, wanted, kind_of(got));
}

// Turns a refused core call into an exception, so a broken setup stops in the constructor with the
// core's own sentence.
template <class T>
T answered(api::Answer<T> got) {
  if (!got) throw std::runtime_error(got.error().text);
  return std::move(got).value();
}

}  // namespace

std::string misfit(const json::value& got, const json::value& shape, const std::string& at) {
  if (shape.is_string()) return check(one_of(shape.get_string(), kind_of(got)), at, shape.get_string(), got);
  if (shape.is_array()) {
    if (!got.is_array()) return check(false, at, "array", got);
    if (got.get_array().empty()) return (at.empty() ? "." : at) + ": an empty list shows no element";
    for (std::size_t i = 0; i < got.get_array().size(); ++i) {
      if (auto m = misfit(got.get_array()[i], shape.get_array()[0], fmt::format("{}[{}]", at, i)); !m.empty()) return m;
    }
    return "";
  }
  if (!got.is_object()) return check(false, at, "object", got);
  const auto& want = shape.get_object();
  // Unwanted keys are looked for before missing ones, and a key must be present even when its
  // shape allows null. Paths grow on the way down, as in ".variants[0].w".
  for (const auto& [key, value] : got.get_object()) {
    if (!want.contains(key)) return fmt::format("{}.{}: not wanted", at, std::string_view(key));
  }
  for (const auto& [key, inner] : want) {
    const json::value* field = got.get_object().if_contains(key);
    if (field == nullptr) return fmt::format("{}.{}: missing", at, std::string_view(key));
    if (auto m = misfit(*field, inner, at + "." + std::string(key)); !m.empty()) return m;
  }
  return "";
}

MediaCommands::MediaCommands() : f(film()) {
  fs::create_directories(dir / f.id);
  s02 = folder(f.id, "scene", "S02", std::nullopt, 1);
  r = run(f.id, f.s01);
  liked = image(f.id, r, f.s01);
  other = image(f.id, r, f.s01);
  put_file(liked);
  put_file(other);
  sql(fmt::format("UPDATE images SET liked = 1, liked_at = '{}' WHERE id = '{}'", at(2), liked));
  const std::string film_canvas = canvas(f.id);
  const std::string scene_canvas = canvas(f.id, f.s01);
  // Three cards for the liked picture, one on the film's canvas and two on the scene's; unliking
  // it must answer all three.
  card(film_canvas, liked, 1);
  card(scene_canvas, liked, 1);
  card(scene_canvas, liked, 2);
  card(scene_canvas, other, 3);

  asset = answered(api::create_asset(core, f.id, f.characters, "Ada"));
  v1 = answered(api::create_variant(core, f.id, asset, "Young"));
  v2 = answered(api::create_variant(core, f.id, asset, "Old"));

  const fs::path text = dir / "notes.txt";
  write_file(text, "The lighthouse keeper's notes.");
  auto added = as_you(rt, api::add_files(core, rt.blocking(), f.id, {text.string()}, true));
  const auto kept = answered(std::move(added)).at(0);
  doc = kept.id;
  doc_path = kept.path;
}

std::int64_t MediaCommands::outbox_mark() const {
  // An empty outbox gives 0, so the strict comparison in origins_since still takes in rows
  // numbered from 1.
  return db().read()->query_value<std::int64_t>("SELECT coalesce(max(seq), 0) FROM sync_outbox").value();
}

std::string MediaCommands::origins_since(std::int64_t mark) const {
  return q(fmt::format("SELECT DISTINCT origin FROM sync_outbox WHERE seq > {} ORDER BY origin", mark));
}

std::string MediaCommands::png(int grey) const {
  // The size differs too, so no two greys make the same picture.
  return saved(vips::VImage::black(8 + grey, 6, vips::VImage::option()->set("bands", 3)) + grey, ".png");
}

std::string MediaCommands::png_file(const std::string& name, int grey) const {
  const fs::path path = dir / name;
  write_file(path, png(grey));
  return path.string();
}

}  // namespace quorvella_test
