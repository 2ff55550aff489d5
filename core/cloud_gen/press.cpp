// A Generate press on an account film: rows first, then one request, then the answer decides
// whether the rows stay, go, or wait for the watcher.

#include <boost/asio/co_spawn.hpp>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/prepare.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/rights.hpp"
#include "core/sync/capture.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/models/settings_json.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::cloud_gen {

namespace json = quorvella_base::json;
using repo::runs::RunStatus;

namespace {

// Only hex digits and hyphens come out, so the cut at '#' that recovers a press's intent leaves
// this text whole.
std::string fresh_intent() {
  auto b = quorvella_base::uuid_v4();
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

boost::json::value or_null(const std::optional<std::string>& s) {
  return s ? boost::json::value(*s) : boost::json::value(nullptr);
}

// The first price found: what the page showed for the pressed settings, for the resolved ones,
// then a quote. A remembered "unknown" is an answer too.
routing::Quote price_of(const Core& core, const GenSettings& pressed, const runs::Prepared& checked) {
  const GenSettings& settings = checked.settings;
  const auto& row = checked.row;
  // The outer optional says whether a price was remembered. The quote inside may itself be empty,
  // and returning it then still skips the steps below.
  if (auto shown = routing::shown(pressed)) return *shown;
  if (auto shown = routing::shown(settings)) return *shown;
  return routing::quote(core.routing(), row, settings);
}

void announce(const Core& core, std::string_view project_id, const std::vector<std::string>& ids) {
  for (const auto& id : ids) core.notify(id, project_id);
}

}  // namespace

// Lets a blocking caller wait for a coroutine that runs on the run-time. When it is turned away at
// the first check the awaitable is dropped unstarted, so nothing was sent.
Result<RespOrStop> block_on(runtime::Runtime* rt, boost::asio::awaitable<RespOrStop> request) {
  // A run-time worker waiting on its own run-time could wait for ever.
  if (rt == nullptr || rt->context().get_executor().running_in_this_thread()) {
    return Error::rejected(std::string(offline_text));
  }
  try {
    // None when the run-time stopped first (quitting): the request went with it.
    if (auto answered = rt->wait(std::move(request))) return std::move(*answered);
    return Error::rejected(std::string(offline_text));
  } catch (...) {
    return Error::from_exception();
  }
}

// With card_settings the first run goes back to being a card with those settings; the other runs
// are deleted if still submitting. Every id is announced, also those whose row is now gone.
Result<void> forget(const Core& core, std::string_view project_id, const std::vector<std::string>& run_ids,
                    const std::optional<GenSettings>& card_settings) {
  BOOST_OUTCOME_TRY(units::forget(core.db, run_ids, card_settings));
  announce(core, project_id, run_ids);
  return success();
}

// Puts the checking note on runs that are still submitting. The count is 0 for a run that has
// moved on or already has the note, so repeated calls announce nothing new.
Result<void> unsure(const Core& core, std::string_view project_id, const std::vector<std::string>& run_ids) {
  for (const auto& id : run_ids) {
    BOOST_OUTCOME_TRY(int changed, units::unsure(core.db, id));
    if (changed == 1) core.notify(id, project_id);
  }
  return success();
}

// The checks that can refuse a press come before units::press, so a refusal there leaves no rows
// to undo. The run ids are also returned when the outcome is unknown: success means the press is
// recorded, not that the service has accepted it.
Result<std::vector<std::string>> press(const Core& core, const PressRequest& request) {
  const std::string& film = request.project_id;
  BOOST_OUTCOME_TRY(sharing::may_edit(core.db, film));
  // The run ids are computed from the intent, so a caller that passes the same one again lands on
  // the same rows. Without one, each call is a new press.
  const std::string intent = request.intent.value_or(fresh_intent());

  // The route decides how many runs the press makes; a one-run press of an unknown model is
  // refused further on.
  std::optional<quorvella_gen::routes::Route> route;
  auto row = quorvella_gen::capabilities::model(request.settings.model_id);
  if (row) {
    auto table = routing::table(core.routing());
    if (auto pick = table->choose(row.value(), request.settings)) route = pick->route;
  }
  const std::uint32_t n = quorvella_gen::press::jobs(request.settings, route);
  // Each job is a run id made below: a count the model can't make (a stored one near 2^32
  // included) is refused before any is.
  if (n > 1) {
    if (!row) return Error(std::move(row).error());
    if (n > row.value().max_count) {
      // An error from validate is the one the caller sees. The plain count message is for settings
      // that validate accepts although n is over the limit: 6 jobs with a max_count of 4 read
      // "makes 1-4 at a time".
      BOOST_OUTCOME_TRY(quorvella_gen::capabilities::validate(row.value(), request.settings));
      return Error::rejected(fmt::format("{} makes 1-{} at a time", row.value().label, row.value().max_count));
    }
  }
  const bool split = n >= 2 || request.settings.video.has_value();
  std::vector<std::string> ids;
  // units::press stores job_intent with the same index in each new row. The watcher recomputes the
  // run id from that stored text and skips a row where the two differ, so both places must build
  // it alike.
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(quorvella_gen::press::run_id(quorvella_gen::press::job_intent(intent, i)));

  // Pressed before (a repeated command): the same runs, nothing sent again.
  bool confirms_card = false;
  // Looking up the first job is enough: units::press writes all rows of a press in one
  // transaction, so they appear together.
  if (auto first = repo::runs::get_run(core.db, ids[0])) {
    if (first.value().project_id != film) {
      return Error::invalid_state(fmt::format("intent {} is a run of another film", intent));
    }
    // Failed and cancelled runs count as pressed too. Only a waiting card goes on, and its row
    // then becomes the first run of the press.
    if (first.value().status != RunStatus::AwaitingConfirm) return ids;
    confirms_card = true;
  } else if (!first.error().is(Error::Kind::NotFound)) {
    // Taken for a new press, a failed read would send it a second time.
    return std::move(first.error());
  }

  if (!core.signed_in()) return Error::rejected(std::string(offline_text));
  if (auto b = blocker(core)) return Error::rejected(b->text);
  if (auto limit = remembered(core.folder, request.settings.video ? "video" : "image")) {
    return Error::rejected(*limit);
  }
  BOOST_OUTCOME_TRY(bool saved, sync::worker::project_saved(core.db, film));
  if (!saved) return Error::rejected(std::string(sync::worker::gate_text(core.sync->status())));

  BOOST_OUTCOME_TRY(runs::Prepared checked, runs::prepared(core.db, film, request.settings));
  const GenSettings& settings = checked.settings;
  BOOST_OUTCOME_TRY(std::string folder, runs::run_folder(core.db, film, request.scene_id));
  const routing::Quote price = price_of(core, request.settings, checked);

  PressRows rows;
  rows.run_ids = ids;
  rows.intent = intent;
  rows.confirms_card = confirms_card;
  rows.settings = settings;
  // rows.settings is a copy, so the body below keeps the full count. With a resolved count of 4
  // and n of 4, four rows of count 1 are written and one request asks for 4.
  if (split) {
    rows.settings.count = 1;
    rows.batch_id = quorvella_gen::press::batch_id(intent);
  }
  rows.project_id = film;
  rows.origin = request.origin;
  rows.tool_use_id = request.tool_use_id;
  rows.retry_of = request.retry_of;
  // The price is for the whole press and is shared evenly: 0.40 over 4 jobs puts 0.10 on each row.
  // An unknown price leaves the estimate empty.
  if (price) rows.est_cost_usd = *price / n;
  rows.scene_id = folder;
  // From here on rows exist, so each way out has to remove them, mark them, or leave them
  // submitting for the watcher to look up.
  BOOST_OUTCOME_TRY(units::press(core.db, rows));
  announce(core, film, ids);

  // A new press has no row for ids[0] until units::press has run, so the references can't be read
  // earlier. The first job's list stands for the whole press.
  BOOST_OUTCOME_TRY(auto refs, sent_refs(core.db, ids[0]));
  boost::json::array refs_json;
  for (auto& r : refs) refs_json.emplace_back(std::move(r));
  boost::json::object body;
  body["intent_id"] = intent;
  body["project_id"] = film;
  body["scene_id"] = folder;
  body["settings"] = quorvella_gen::models::to_json(settings);
  body["refs"] = std::move(refs_json);
  // A price the caller has accepted wins over the one found here. The body has either an expected
  // cost or accept_unknown_price set to true, never both.
  const std::optional<double> expected = request.accept_price ? request.accept_price : price;
  body["expected_cost_usd"] = expected ? boost::json::value(*expected) : boost::json::value(nullptr);
  body["accept_unknown_price"] = !price && !request.accept_price;
  body["retry_of"] = or_null(request.retry_of);
  body["origin"] = request.origin;
  body["tool_use_id"] = or_null(request.tool_use_id);
  body["conversation_id"] = or_null(request.conversation_id);

  // units::press wrote the resolved settings over the card's own. These are the ones from before,
  // so a refused card can be put back as it was.
  const std::optional<GenSettings> card_settings =
      confirms_card ? std::optional<GenSettings>(request.settings) : std::nullopt;
  // An error from block_on returns at once and leaves the rows submitting.
  BOOST_OUTCOME_TRY(RespOrStop answer,
                    block_on(core.runtime, core.sync->request("POST", "/v1/generations", boost::json::value(body))));

  if (const Stop* stop = std::get_if<Stop>(&answer)) {
    // Getting no answer doesn't prove that the service missed the press. Deleting the rows could
    // hide work that is running, so they stay, and the caller gets the ids as on success.
    if (stop->kind == Stop::Kind::offline || stop->kind == Stop::Kind::retry) {
      BOOST_OUTCOME_TRY(unsure(core, film, ids));
      return ids;
    }
    BOOST_OUTCOME_TRY(forget(core, film, ids, card_settings));
    if (auto refused = routing::stopped(*stop)) return std::move(*refused);
    return Error::other(stop->text);
  }
  const Resp& resp = std::get<Resp>(answer);
  // The rows aren't changed here: they stay submitting until the service's own copies, made under
  // the same ids, come back through sync.
  if (resp.status == 200 || resp.status == 202) {
    remember(core.folder, "studio", std::nullopt);
    core.sync->poke();
    return ids;
  }
  // Below 500 the service has turned the press down. From 500 up, only an answer that definite()
  // recognises counts as a refusal; any other 503, for example, falls through to unsure because
  // the press may have been taken.
  if (definite(resp.status, resp.body) || resp.status < 500) {
    BOOST_OUTCOME_TRY(forget(core, film, ids, card_settings));
    return Error::rejected(refusal(core, film, resp.status, resp.body));
  }
  BOOST_OUTCOME_TRY(unsure(core, film, ids));
  return ids;
}

// Writes a run that awaits confirmation and sends nothing. Its id is computed from the intent
// stored beside it, which lets a later press under that intent find this row.
Result<std::string> card(const Core& core, std::string_view project_id, const GenSettings& settings,
                         std::string_view tool_use_id, const std::optional<std::string>& conversation_id) {
  BOOST_OUTCOME_TRY(runs::Prepared checked, runs::prepared(core.db, project_id, settings));
  const GenSettings& resolved_settings = checked.settings;
  const auto& row = checked.row;
  BOOST_OUTCOME_TRY(std::string folder, runs::run_folder(core.db, project_id, std::nullopt));
  const std::string intent = fresh_intent();
  const std::string id = quorvella_gen::press::run_id(intent);
  const routing::Quote price = routing::cached_quote(row, resolved_settings);
  // A later confirmation finds it as the price that was shown.
  routing::remember(resolved_settings, price);
  BOOST_OUTCOME_TRY(units::card(core.db, id, intent, project_id, resolved_settings, price, tool_use_id, folder,
                                conversation_id));
  return id;
}

Result<void> confirm(const Core& core, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(core.db, run_id));
  BOOST_OUTCOME_TRY(sharing::may_edit(core.db, run.project_id));
  if (run.status == RunStatus::Cancelled) {
    return Error::rejected("This card was declined or replaced; nothing was generated");
  }
  // Confirmed before: a repeated confirmation succeeds without pressing again.
  if (run.status != RunStatus::AwaitingConfirm) return success();

  using Text = std::optional<std::string>;
  BOOST_OUTCOME_TRY(auto found, reads::one(*core.db.read(),
                                           "SELECT intent_id, tool_use_id, conversation_id FROM runs WHERE id = ?1",
                                           reads::columns<Text, Text, Text>, run_id));
  auto [intent, tool_use, conversation] = found.value_or(std::tuple<Text, Text, Text>());
  BOOST_OUTCOME_TRY(bool service, is_service_run(core.db, run_id));

  PressRequest request;
  request.project_id = run.project_id;
  request.settings = run.settings;
  request.origin = "assistant";
  request.scene_id = run.scene_id;
  // A service card is pressed under its own intent, so its row becomes the run. Any other card
  // gets a fixed intent made from its id ("run_7" gives "card_run_7"), so confirming again after
  // an interruption finds the same runs instead of paying for new ones.
  request.intent = service && intent ? *intent : "card_" + std::string(run_id);
  request.tool_use_id = tool_use;
  request.conversation_id = conversation;
  // A refused press returns here, before the card is closed, so the card still waits and can be
  // confirmed again.
  BOOST_OUTCOME_TRY(press(core, request));
  if (!service) {
    // This card was only the question and the press made runs of its own, so it is closed with a
    // note.
    BOOST_OUTCOME_TRY(repo::runs::claim(core.db, run_id, RunStatus::AwaitingConfirm, RunStatus::Cancelled,
                                        std::string("Sent")));
    core.notify(run_id, run.project_id);
  }
  return success();
}

Result<std::vector<std::string>> retry(const Core& core, std::string_view run_id,
                                       const std::optional<std::string>& intent, std::optional<double> accept_price) {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(core.db, run_id));
  BOOST_OUTCOME_TRY(sharing::may_edit(core.db, run.project_id));
  BOOST_OUTCOME_TRY(auto scene, runs::retry_scene(core.db, run));
  BOOST_OUTCOME_TRY(auto whole, repo::runs::press_settings(core.db, run));
  BOOST_OUTCOME_TRY(bool nothing, repo::runs::batch_made_nothing(core.db, run));

  PressRequest request;
  request.accept_price = accept_price;
  request.project_id = run.project_id;
  // If nothing came of the batch, the whole press is repeated; otherwise only this run is. Rows of
  // a split press hold count 1, so one failed job out of four asks for one, and four failed jobs
  // ask for four again.
  request.settings = nothing ? whole : run.settings;
  request.origin = "user";
  request.scene_id = scene;
  request.intent = intent;
  request.retry_of = std::string(run_id);
  return press(core, request);
}

}  // namespace quorvella_core::cloud_gen
