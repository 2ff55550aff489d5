#pragma once
// The prompt a run sends: the composer's prompt with its "@" tokens turned into the words the
// model uses for its reference pictures, plus description and guidance lines for pictures.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gen/models/settings.hpp"

namespace quorvella_gen::capabilities {

// The first character in its full upper-case form, the rest as it is.
std::string capitalised(std::string_view text);

// The template with "{ordinal}" (the position's ordinal word) and "{n}" filled in.
std::string ref_name(std::string_view tmpl, std::uint64_t n);

// The prompt of a picture run; `tmpl` names the n-th reference ("image {n}" when none).
std::string image_prompt(const models::GenSettings& settings, std::optional<std::string_view> tmpl = std::nullopt);

// The prompt that is sent and stored, by the kind of run and its model.
std::string resolved_prompt(const models::GenSettings& settings);

namespace detail {

// Replacements start with this marker so that shorter labels never match inside text that was
// already replaced: "@" and the marker never begin a name.
inline constexpr char marker = '\0';

// Every `from` in the text replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The labelled references as (1-based position, label), longest label first, stable.
std::vector<std::pair<std::uint64_t, std::string>> labels_longest_first(const std::vector<models::Ref>& refs);

// The label up to its first "·".
std::string_view name_part(std::string_view label);

// Every "@img" followed by at least one ASCII digit, replaced by what `token` gives for the
// digits as written; where it gives none, and where no digit follows, "@img" stays.
std::string replace_positional(std::string_view text,
                               const std::function<std::optional<std::string>(std::string_view digits)>& token);

// Drops every "@" + marker, then every marker left.
std::string remove_markers(std::string_view text);

}  // namespace detail

}  // namespace quorvella_gen::capabilities
