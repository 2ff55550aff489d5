#pragma once
// The texts and small records the library tools build from the model's arguments and the
// library: the one-line summary of an asked change, the groups of what was added, the folders
// an Undo removes and the names that go into refusals.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/conn.hpp"
#include "core/models/records.hpp"
#include "core/repo/assets.hpp"

namespace quorvella_core::film {

// One line describing the change a library tool asks for, by exact tool name; any other name is
// given back as it is.
std::string write_summary(std::string_view tool, const boost::json::value& args);

namespace summary {

// The text elements of `args[key]`, in order; none when it is missing or not an array.
std::vector<std::string> texts(const boost::json::value& args, std::string_view key);

// An added asset's line: the name, or "{} ({})" with its variants joined by ", ".
std::string asset_line(std::string_view name, std::span<const std::string> variants);

// A "library_change" card's groups: lines under their label, labels in the order first seen.
class Groups {
 public:
  void add(std::string_view label, std::string line);
  bool empty() const { return groups_.empty(); }
  // [{"items", "label"}].
  boost::json::value to_json() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
};

// The assets made followed by their live variants, read on the caller's unit of work.
Result<std::vector<std::string>> undo_folders(const db::Conn& c, std::span<const std::string> assets);

bool is_asset_kind(const models::Scene& folder);
// The codes of the asset-kind folders, in the list's order.
std::vector<std::string> kind_codes(std::span<const models::Scene> folders);
// The names of an asset's variants, in its order.
std::vector<std::string> variant_names(const repo::assets::AssetView& asset);

}  // namespace summary

}  // namespace quorvella_core::film
