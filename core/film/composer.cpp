/*
 * Lays a tool call's arguments over the composer's stored settings, checks the outcome and stores
 * it. `write_generator` runs the whole path: `merged` builds the settings, the catalogue validates
 * them, `offered` tests them against what the routing table leaves of the model, and only then are
 * they written and announced. `require_focus` is a separate check on the order of the references.
 * Refusals come back as errors whose text tells the caller what to change.
 */
#include "core/film/composer.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "core/film/args.hpp"
#include "core/film/film.hpp"
#include "core/repo/generator.hpp"
#include "core/sharing/rights.hpp"
#include "core/api/generate.hpp"
#include "core/routing/routing.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::film {

namespace caps = quorvella_gen::capabilities;
using quorvella_gen::models::Ref;

namespace {

// Both integer kinds are tested because a JSON value may hold a non-negative number as either. -1,
// 2.0 and 4294967296 all count as absent, so the cast never wraps.
std::optional<std::uint32_t> count_arg(const boost::json::value& a) {
  const boost::json::value* v = args::arg(a, "count");
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get_uint64());
  return std::nullopt;
}

// One entry that doesn't decode makes the whole list absent, so the composer's references stay
// rather than being replaced by part of a list.
std::optional<std::vector<Ref>> refs_arg(const boost::json::value& a) {
  const boost::json::value* v = args::arg(a, "references");
  if (!v || !v->is_array()) return std::nullopt;
  auto refs = quorvella_base::json::decode<std::vector<Ref>>(*v);
  if (!refs) return std::nullopt;
  return std::move(refs).value();
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, "/")); }

}  // namespace

// Starts from a full copy, so an absent or mistyped argument keeps the stored value. An empty text
// or an empty array does count as given: `references: []` clears the list.
GenSettings merged(const GenSettings& base, const boost::json::value& a, const std::optional<std::string>& prompt) {
  GenSettings out = base;
  if (prompt) {
    out.prompt = *prompt;
  } else if (auto p = args::text(a, "prompt")) {
    out.prompt = std::move(*p);
  }
  if (auto m = args::text(a, "model_id")) out.model_id = std::move(*m);
  if (auto s = args::text(a, "aspect")) out.aspect = std::move(*s);
  if (auto r = args::text(a, "resolution")) out.resolution = std::move(*r);
  if (auto n = count_arg(a)) out.count = *n;
  if (auto refs = refs_arg(a)) out.references = std::move(*refs);
  out.video.reset();
  return out;
}

// Only the first reference counts; the picture further back is still refused.
Result<void> require_focus(const std::optional<std::string>& focus, const GenSettings& settings,
                           const boost::json::value& a) {
  if (!focus) return success();
  const std::string source = "img:" + *focus;
  if (!settings.references.empty() && settings.references.front().source == source) return success();
  // An absent or non-boolean flag is an empty optional, which doesn't equal true.
  if (args::flag(a, "ignore_focus_image") == true) return success();
  std::string position;
  for (std::size_t i = 0; i < settings.references.size(); ++i) {
    if (settings.references[i].source == source) {
      // Counted from 1 for the reader: index 2 is told as reference 3. Index 0 can't get here, as
      // it has already passed above.
      position = fmt::format(" It is reference {} now; move it to the front.", i + 1);
      break;
    }
  }
  return Error::rejected(fmt::format(
      "The operator is asking about image {}. To change that image, put \"{}\" first in `references` (it is the "
      "base to edit).{} Only if they want something new that should not look like it, pass ignore_focus_image: true.",
      *focus, source, position));
}

// Without an attached core or its sync there is no routing table to ask, so nothing is refused
// here.
Result<void> Film::offered(const GenSettings& settings) const {
  const api::Core* attached = core();
  if (attached == nullptr || attached->sync == nullptr) return success();
  BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
  const auto table = routing::table(api::service_core(*attached).routing());
  const caps::ModelRow narrowed = table->narrow(row);
  // The default comes from the full row, not the narrowed one, so leaving the resolution unset is
  // still refused when narrowing has removed that default.
  const std::string resolution = settings.resolution ? *settings.resolution : row.default_resolution;
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  // Points into `narrowed`, which must stay alive until the message is built; null for a model
  // without video.
  const std::vector<std::uint32_t>* durations = narrowed.video ? &narrowed.video->durations : nullptr;
  // The aspect "auto" passes whatever the list holds, and an empty list of durations limits
  // nothing. Even when each value fits by itself, the table must still find a choice for the
  // combination.
  const bool fits =
      has(narrowed.resolutions, resolution) && (settings.aspect == "auto" || has(narrowed.aspects, settings.aspect)) &&
      settings.references.size() <= narrowed.max_references && settings.count <= narrowed.max_count &&
      (!durations || !settings.video || durations->empty() ||
       std::find(durations->begin(), durations->end(), settings.video->duration) != durations->end()) &&
      table->choose(row, settings).has_value();
  if (fits) return success();
  std::string lengths;
  if (durations) {
    std::vector<std::string> each;
    for (std::uint32_t d : *durations) each.push_back(fmt::format("{} s", d));
    lengths = ", lengths " + joined(each);
  }
  return Error::rejected(fmt::format(
      "{} isn't made with these settings now. It takes: resolutions {}, aspects {}, up to {} at a time, up to {} "
      "references{}. Change the settings to fit, or say what can't be done.",
      row.label, joined(narrowed.resolutions), joined(narrowed.aspects), narrowed.max_count, narrowed.max_references,
      lengths));
}

// The order matters: the edit right is checked before the project's settings are read, and both
// checks of the settings come before the write, so a refusal leaves the stored state untouched.
Result<models::GeneratorState> Film::write_generator(std::string_view project, const boost::json::value& a) const {
  const std::optional<std::int64_t> revision = args::integer(a, "revision");
  if (!revision) return Error::rejected("pass the revision you read with get_generator");
  BOOST_OUTCOME_TRY(sharing::may_edit(db_, project));
  BOOST_OUTCOME_TRY(auto current, repo::generator::get_generator(db_, project));
  const GenSettings settings = merged(current.settings, a);
  BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
  // Validation sees "x" in place of an empty prompt, on a copy; `settings` keeps the empty prompt
  // and is what gets stored.
  GenSettings checked = settings;
  if (checked.prompt.empty()) checked.prompt = "x";
  BOOST_OUTCOME_TRY(caps::validate(row, checked));
  BOOST_OUTCOME_TRY(offered(settings));
  // The revision is the caller's, not one taken from `current`, so it tells the store which state
  // the caller had read.
  BOOST_OUTCOME_TRY(auto state, repo::generator::set_generator(db_, project, settings, *revision));
  // Sent only after the write succeeded, since a failed one has already returned.
  hub_.send(hub::events::GeneratorChanged{std::string(project)});
  return state;
}

}  // namespace quorvella_core::film
