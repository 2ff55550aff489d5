#pragma once
// The picture composer as the film tools see it: the composer's settings with a call's
// arguments laid over them, and the rule that a turn about one picture edits that picture.
// `Film::write_generator` and `Film::offered` (core/film/film.hpp) store and check them.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/error/error.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::film {

using quorvella_gen::models::GenSettings;

// The prompt given, else the arguments' "prompt", else the composer's; "model_id", "aspect",
// "resolution" (texts), "count" (a non-negative integer) and "references" (an array that reads
// whole) from the arguments where given, else the composer's. Never video settings.
GenSettings merged(const GenSettings& base, const boost::json::value& args,
                   const std::optional<std::string>& prompt = std::nullopt);

// With a focus picture, its source "img:{id}" must lead the references, unless the arguments
// say "ignore_focus_image": true.
Result<void> require_focus(const std::optional<std::string>& focus, const GenSettings& settings,
                           const boost::json::value& args);

}  // namespace quorvella_core::film
