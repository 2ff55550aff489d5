/*
 * Builds short texts and lists from tool arguments and library rows. Arguments are read leniently:
 * a missing or wrongly typed one shrinks the text or leaves a placeholder instead of raising an
 * error, so checking them is left to the caller. Groups gathers lines as they are added and turns
 * them into JSON at the end. Only the undo lookup reads the database, and only it can fail.
 */
#include "core/film/summary.hpp"

#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/db/tx.hpp"
#include "core/film/args.hpp"

namespace quorvella_core::film {

namespace json = boost::json;

namespace summary {

// Elements that aren't strings are skipped without notice, so the result can be shorter than the
// array: ["Day", 3, "Night"] gives "Day" and "Night".
std::vector<std::string> texts(const json::value& a, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = args::arg(a, key);
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// "Mara" with "Day" and "Night" gives "Mara (Day, Night)"; with no variants the brackets are left
// out.
std::string asset_line(std::string_view name, std::span<const std::string> variants) {
  if (variants.empty()) return std::string(name);
  return fmt::format("{} ({})", name, fmt::join(variants, ", "));
}

// A plain search through a vector keeps the labels in first-seen order, which a sorted map would
// lose. Adding Mara under Cast, Harbour under Places and Ivo under Cast gives Cast with Mara and
// Ivo, then Places with Harbour.
void Groups::add(std::string_view label, std::string line) {
  for (auto& [l, items] : groups_) {
    if (l == label) {
      items.push_back(std::move(line));
      return;
    }
  }
  groups_.emplace_back(std::string(label), std::vector<std::string>{std::move(line)});
}

json::value Groups::to_json() const {
  json::array out;
  for (const auto& [label, items] : groups_) {
    json::array lines;
    for (const auto& line : items) lines.emplace_back(line);
    out.emplace_back(json::object{{"items", std::move(lines)}, {"label", label}});
  }
  return out;
}

Result<std::vector<std::string>> undo_folders(const db::Conn& c, std::span<const std::string> assets) {
  std::vector<std::string> out(assets.begin(), assets.end());
  // The ids travel as one JSON array bound to a single parameter, so the SQL text is the same for
  // any number of assets. An empty list binds "[]" and matches no variants.
  json::array ids;
  for (const auto& id : assets) ids.emplace_back(id);
  auto read = c.read();
  BOOST_OUTCOME_TRY(read->for_each(
      "SELECT id FROM live_scenes WHERE kind = 'variant' AND parent_id IN (SELECT value FROM json_each(?1))",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        out.push_back(std::move(id));
        return success();
      },
      json::serialize(ids)));
  return out;
}

// Asset kinds are recognised by exclusion, so a folder with a new kind value counts as one until
// it is named here. records::library makes the same test on its own, and the two have to change
// together.
bool is_asset_kind(const models::Scene& folder) {
  return folder.kind != "scene" && folder.kind != "asset" && folder.kind != "variant";
}

std::vector<std::string> kind_codes(std::span<const models::Scene> folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    if (is_asset_kind(folder)) out.push_back(folder.code);
  }
  return out;
}

std::vector<std::string> variant_names(const repo::assets::AssetView& asset) {
  std::vector<std::string> out;
  for (const auto& v : asset.variants) out.push_back(v.name);
  return out;
}

}  // namespace summary

// For lock_image, asset "Mara" and variant "Night" give "Lock this frame as Mara · Night"; without
// a variant the dot goes too, and without an asset the name is "?".
std::string write_summary(std::string_view tool, const json::value& a) {
  const auto text_or = [&](std::string_view key, std::string_view otherwise) {
    const std::optional<std::string> t = args::text(a, key);
    return t ? *t : std::string(otherwise);
  };
  // Collects one text field from each element of `items`, passing over elements that don't have
  // it.
  const auto members = [&](std::string_view key) {
    std::vector<std::string> out;
    const json::value* items = args::arg(a, "items");
    if (!items || !items->is_array()) return out;
    for (const json::value& item : items->get_array()) {
      if (auto t = args::text(item, key)) out.push_back(std::move(*t));
    }
    return out;
  };
  if (tool == "lock_image") {
    const std::optional<std::string> variant = args::text(a, "variant");
    return fmt::format("Lock this frame as {}{}", text_or("asset", "?"),
                       variant ? fmt::format(" \u00b7 {}", *variant) : std::string());
  }
  if (tool == "add_variants") {
    const json::value* names = args::arg(a, "names");
    // The singular depends on the array's length: ["Night"] gives "Mara: new variant Night", and
    // ["Night", "Rain"] gives "Mara: new variants Night, Rain".
    const bool one = names && names->is_array() && names->get_array().size() == 1;
    return fmt::format("{}: new variant{} {}", text_or("asset", "?"), one ? "" : "s",
                       fmt::join(summary::texts(a, "names"), ", "));
  }
  if (tool == "update_brief") {
    const std::optional<std::string> note = args::text(a, "note");
    return note ? fmt::format("Update the Brief: {}", *note) : std::string("Update the Brief");
  }
  if (tool == "create_assets") return fmt::format("Add {}", fmt::join(members("name"), ", "));
  if (tool == "create_scenes") return fmt::format("Add scenes {}", fmt::join(members("code"), ", "));
  return std::string(tool);
}

}  // namespace quorvella_core::film
