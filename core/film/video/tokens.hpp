#pragma once
// The film's vocabulary in prompts: the label of every asset and variant with the reference
// source it stands for, whole-word mentions, the check of a prompt's "@" tokens against the
// attached references, and the reference or scene a tool call names. Nothing here writes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/models/records.hpp"
#include "core/repo/assets.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::film::video {

// "Anna·Young" and the source "var:{variant id}" it stands for.
struct Label {
  std::string label;
  std::string source;
  bool operator==(const Label&) const = default;
};

// Every variant's label with its folder's source, then the asset's own name for an asset with
// variants; longest first (in characters), equal lengths in that order.
std::vector<Label> library_labels(std::span<const repo::assets::AssetView> assets);

// The name occurs in the text with no letter or digit right before or after it. Case matters;
// an empty name is never mentioned.
bool mentions(std::string_view text, std::string_view name);

// Refuses the first "@" token of the prompt that names no attached reference: an @imgN past the
// references, a library name written in another case than its attached label, or one whose
// picture isn't attached. An "@" naming nothing of the film is no token.
Result<void> check_tokens(std::string_view prompt, const quorvella_gen::models::GenSettings& settings,
                          std::span<const Label> labels);

// "Mia (@Mia·Default, @Mia·Coat)" for each asset with a locked picture that the prompt names
// (case ignored) while no reference attaches it or one of its variants.
std::vector<std::string> unattached_names(std::string_view prompt, const quorvella_gen::models::GenSettings& settings,
                                          std::span<const repo::assets::AssetView> assets);

// The reference source the model means by "@Name", "@Name · Variant", "var:", "img:" or "up:",
// checked against the film.
Result<std::string> resolve_source(const db::Db& db, std::string_view project_id, std::span<const Label> labels,
                                   std::string_view text);

// The scene named by "scene" (or "scene_code" when "scene" isn't a text): a folder id, else a
// scene code.
Result<models::Scene> scene_arg(const db::Db& db, std::string_view project_id, const boost::json::value& args);

}  // namespace quorvella_core::film::video
