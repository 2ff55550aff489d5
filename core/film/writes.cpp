// The write tools the dispatcher carries out itself. Each has passed the edit right and, with
// a call id, reserved it in the ledger before it reads its own arguments.
#include <algorithm>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/canvas/write.hpp"
#include "core/film/args.hpp"
#include "core/film/composer.hpp"
#include "core/film/queued.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/repo/generator.hpp"
#include "core/repo/images.hpp"
#include "core/sync/origin.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::film::tools {

namespace json = boost::json;
namespace caps = quorvella_gen::capabilities;
namespace ev = hub::events;

namespace {

// An empty string counts as blank too, since all_of is true over no characters. The range from
// '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool blank_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Goes back as an ordinary text result, not an error: the unlike now waits for the operator's
// answer to the card.
constexpr std::string_view placed_text =
    "It's placed on a canvas, so the operator got a card to confirm the unlike. Nothing changed yet; end your turn.";

}  // namespace

// The database work runs as one queued job, and hub events go out only after that job has
// succeeded, so a failed like or unlike announces nothing.
ToolTask like_image(const Film& f, const Call& call) {
  const std::optional<std::string> id = args::text(call.args, "image_id");
  if (!id) co_return Error::rejected("pass image_id");
  // Only an explicit false unlikes.
  const bool liked = args::flag(call.args, "liked") != false;
  // A reference into `call`, which the job uses as well, so `call` must stay alive until the
  // queued job has finished.
  const std::string& film = call.scope.project;
  // The picture's run and the canvases whose cards the change took, or none when a canvas shows
  // the picture and the operator was asked instead.
  struct Changed {
    std::string run_id;
    std::vector<canvas::model::CanvasRev> revs;
  };
  // Three outcomes: an error, a `Changed` when the like state was written, or an empty optional
  // when a card was posted instead. Capturing by reference works because this coroutine awaits the
  // job, which keeps its locals alive meanwhile.
  auto job = [&]() -> Result<std::optional<Changed>> {
    if (liked) {
      BOOST_OUTCOME_TRY(auto done, canvas::write::set_liked(f.db(), film, *id, true));
      return Changed{std::move(done.image.run_id), std::move(done.revs)};
    }
    // An empty result here is not a failure; it means the picture is placed and was left as it
    // was.
    BOOST_OUTCOME_TRY(auto unliked, repo::images::unlike_unless_placed(f.db(), film, *id));
    if (unliked) return Changed{std::move(unliked->run_id), {}};
    // If the card can't be posted, its error ends the job, so the caller is not told that the
    // operator got one.
    BOOST_OUTCOME_TRY(f.card(film, call.scope.chat, json::object{{"image_id", *id}, {"kind", "unlike"}}));
    return std::nullopt;
  };
  Result<std::optional<Changed>> changed = co_await queued(f.writes(), job);
  if (!changed) co_return std::move(changed).error();
  // Two layers are unwrapped in turn: the Result above for failure, then the optional for "asked
  // instead". This return comes before the sends because nothing has changed yet.
  if (!changed.value()) co_return text_result(placed_text);
  f.hub().send(ev::RunChanged{film, changed.value()->run_id});
  // One event for each canvas revision the like produced; an unlike has none, so the loop is
  // skipped. A like that touched two canvases sends four events in all: the run, the two canvases
  // and the film-wide one below.
  for (const auto& rev : changed.value()->revs) {
    f.hub().send(ev::CanvasChanged{film, rev.canvas_id, rev.revision, std::string(sync::assistant), std::nullopt});
  }
  f.hub().send(hub::AppEvent::canvases(film));
  co_return json_result(json::object{{"image_id", *id}, {"liked", liked}, {"ok", true}});
}

// Puts the proposal on a card in the chat. The job reads the generator, lays the call's arguments
// over its settings and runs the checks before it posts the card, so a proposal that fails a check
// never reaches the operator.
ToolTask propose_prompt(const Film& f, const Call& call) {
  const std::optional<std::string> prompt = args::text(call.args, "prompt");
  if (!prompt || blank_text(*prompt)) co_return Error::rejected("pass prompt");
  auto job = [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(auto state, repo::generator::get_generator(f.db(), call.scope.project));
    // The merged settings live only in this job and travel inside the card.
    const GenSettings settings = merged(state.settings, call.args, prompt);
    // The model row comes first because both the validation and the cost estimate need it, and the
    // model id may itself come from the merge.
    BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
    BOOST_OUTCOME_TRY(caps::validate(row, settings));
    BOOST_OUTCOME_TRY(f.offered(settings));
    BOOST_OUTCOME_TRY(require_focus(call.scope.flags.focus, settings, call.args));
    const std::optional<double> cost = caps::estimate_cost(row, settings);
    const json::value* note = args::arg(call.args, "note");
    json::object card;
    // The test is for presence, not for zero: an estimate of 0.0 is written as 0, and only a
    // missing estimate becomes null. The key is there either way.
    card.emplace("est_cost_usd", cost ? json::value(*cost) : json::value(nullptr));
    card.emplace("kind", "prompt");
    card.emplace("note", note ? *note : json::value(nullptr));
    card.emplace("settings", quorvella_gen::models::to_json(settings));
    BOOST_OUTCOME_TRY(f.card(call.scope.project, call.scope.chat, card));
    return success();
  };
  Result<void> written = co_await queued(f.writes(), job);
  if (!written) co_return std::move(written).error();
  co_return text_result(
      "Shown to the operator as a prompt card. Its one button, Use, puts it in the composer; they press Generate "
      "there. End your turn.");
}

// Checks the arguments and builds the card before queueing, so a malformed call takes no turn in
// the write queue. The job itself only posts the finished card.
ToolTask present_options(const Film& f, const Call& call) {
  const std::optional<std::string> question = args::text(call.args, "question");
  if (!question) co_return Error::rejected("pass question");
  const json::value* options = args::arg(call.args, "options");
  // The order matters: get_array may only be called once the value is known to exist and to be an
  // array. Two and six options pass; one and seven are rejected.
  if (!options || !options->is_array() || options->get_array().size() < 2 || options->get_array().size() > 6)
    co_return Error::rejected("pass 2-6 options");
  // An absent flag compares unequal to false, so custom answers are allowed unless the call turns
  // them off.
  const bool allow_custom = args::flag(call.args, "allow_custom") != false;
  json::object card;
  card.emplace("allow_custom", allow_custom);
  card.emplace("kind", "options");
  card.emplace("options", *options);
  card.emplace("question", *question);
  auto job = [&]() -> Result<std::string> { return f.card(call.scope.project, call.scope.chat, card); };
  Result<std::string> written = co_await queued(f.writes(), job);
  if (!written) co_return std::move(written).error();
  co_return text_result("Shown to the operator as clickable options. End your turn now; their pick arrives as the next message.");
}

// Appends one reference to the generator, provided the caller has seen its current revision. The
// reply carries the new revision, which the caller can pass to its next edit.
ToolTask add_reference(const Film& f, const Call& call) {
  const std::optional<std::string> variant = args::text(call.args, "variant_id");
  // A variant wins over an image: when both are passed, `image_id` is not even read. From the
  // check below on, exactly one of the two is set.
  const std::optional<std::string> image = variant ? std::nullopt : args::text(call.args, "image_id");
  if (!variant && !image) co_return Error::rejected("pass image_id, or variant_id for an asset");
  const std::optional<std::int64_t> revision = args::integer(call.args, "revision");
  const std::string& film = call.scope.project;
  auto job = [&]() -> Result<models::GeneratorState> {
    // Only the outcome of this lookup matters; the image it finds is not used.
    if (image) {
      BOOST_OUTCOME_TRY(repo::images::get_image_in_project(f.db(), film, *image));
    }
    if (!revision) return Error::rejected("pass the revision you read with get_generator");
    BOOST_OUTCOME_TRY(auto state, repo::generator::get_generator(f.db(), film));
    // The comparison sits in the same job as the edit, next to the write it guards. If the caller
    // read revision 7 and the generator has since moved to 8, the call is rejected with both
    // numbers and nothing is written.
    if (state.revision != *revision) {
      return Error::rejected(fmt::format("generator changed since revision {} (now {}); re-read it before writing",
                                         *revision, state.revision));
    }
    // The prefix tells the two kinds of id apart: variant "a1" becomes "var:a1", image "b2"
    // becomes "img:b2". Reading `*image` is valid here because one of the two must be set.
    const std::string source = variant ? "var:" + *variant : "img:" + *image;
    return repo::generator::edit_references(f.db(), film, repo::generator::ref_op::Add{source, {}, std::nullopt});
  };
  Result<models::GeneratorState> state = co_await queued(f.writes(), job);
  if (!state) co_return std::move(state).error();
  f.hub().send(ev::GeneratorChanged{film});
  json::object out;
  out.emplace("ok", true);
  out.emplace("references", quorvella_gen::models::to_json(state.value().settings.references));
  out.emplace("revision", state.value().revision);
  co_return json_result(std::move(out));
}

// Hands the arguments on unread, so rejecting bad ones is up to `write_generator`. The reply is
// built from the state that call returns, not from what was asked for.
ToolTask set_generator(const Film& f, const Call& call) {
  auto job = [&]() -> Result<models::GeneratorState> { return f.write_generator(call.scope.project, call.args); };
  Result<models::GeneratorState> state = co_await queued(f.writes(), job);
  if (!state) co_return std::move(state).error();
  json::object out;
  out.emplace("ok", true);
  out.emplace("revision", state.value().revision);
  out.emplace("settings", quorvella_gen::models::to_json(state.value().settings));
  co_return json_result(std::move(out));
}

}  // namespace quorvella_core::film::tools
