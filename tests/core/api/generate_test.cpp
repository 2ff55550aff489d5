// The Generate press on a real core: a local run at the fake fal, the composer cleared only when
// nobody changed it meanwhile, a run that is never pressed twice for a failed clearing, an account
// film's gate and press at the fake generation service, and the pre-flight check's precedence.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/frame.hpp"
#include "core/api/generate.hpp"
#include "core/api/run_ops.hpp"
#include "core/api/videos.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/repo/generator.hpp"
#include "core/routing/routing.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"
#include "base/json.hpp"
#include "tests/core/api/press.hpp"

namespace {

namespace api = quorvella_core::api;
namespace cg = quorvella_core::cloud_gen;
using quorvella_core::sync::worker::SyncState;
using quorvella_server::Knob;
using quorvella_test::Press;
using Call = quorvella_server::Server::Call;

using quorvella_test::said;

// Compares whole lines, so the name and every id must match: "generator_edited prj_1" is not found
// in a line that also carries a run id.
bool has(const std::vector<std::string>& events, const std::string& line) {
  return std::find(events.begin(), events.end(), line) != events.end();
}

// The press answers with the run's id while the work may still be going on, so the test waits for
// the status. The composer and its event are checked after that.
TEST_F(Press, ALocalPressSendsTheRunToFalAndClearsTheComposer) {
  compose(picture());
  auto run = api::generate(core, f.id, f.s01, std::string("intent-1"), std::nullopt);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(eventually([&] { return status(run.value()) == "done"; })) << status(run.value());
  EXPECT_EQ(fal.submitted().size(), 1U);
  EXPECT_EQ(prompt_of(f.id), "");
  EXPECT_TRUE(has(events(), "generator_edited " + f.id));

  // The same intent again is the same run, not a second one at fal.
  auto again = api::generate(core, f.id, f.s01, std::string("intent-1"), std::nullopt);
  // The composer is already empty at this point, so it is the intent that leads back to the first
  // run, and the count of runs stays at one.
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again.value(), run.value());
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");
}

TEST_F(Press, AComposerChangedDuringThePressKeepsWhatWasTyped) {
  compose(picture());
  // The person types while the run is being recorded.
  sql("CREATE TEMP TRIGGER typed AFTER INSERT ON runs BEGIN UPDATE generator_state SET revision = revision + 1, "
      "prompt = 'typed meanwhile'; END");
  // Recording the run fires the trigger, which raises the revision by one and replaces the prompt.
  // The press began from the older revision, so its clearing must not touch the newer text.
  auto run = api::generate(core, f.id, f.s01, std::nullopt, std::nullopt);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(prompt_of(f.id), "typed meanwhile");
  // Nothing was cleared, so the page must not be told that the composer changed.
  EXPECT_FALSE(has(events(), "generator_edited " + f.id));
  EXPECT_TRUE(eventually([&] { return status(run.value()) == "done"; }));
}

TEST_F(Press, AFailedClearingAnswersTheRunItMade) {
  compose(picture());
  // The trigger aborts every update of the composer's row, so the composer has to be filled before
  // it exists. Inserting the run is not affected, which gives a run that is recorded and a
  // clearing that fails.
  sql("CREATE TEMP TRIGGER stuck BEFORE UPDATE ON generator_state BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto run = api::generate(core, f.id, f.s01, std::string("intent-2"), std::nullopt);
  // Answered as a failure, the page would press again with a new intent and pay twice.
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_FALSE(has(events(), "generator_edited " + f.id));
  // The log is the only place where the failed clearing shows, as the answer is a plain success;
  // the line names the run so the two can be matched.
  EXPECT_EQ(logged("wasn't cleared after run " + run.value()), 1);
  EXPECT_EQ(prompt_of(f.id), "a lighthouse at dusk");
  EXPECT_TRUE(eventually([&] { return status(run.value()) == "done"; }));
  EXPECT_EQ(fal.submitted().size(), 1U);
}

// The clearing leaves the prompt and the model as they were, so these can't show that it happened.
// The event, the quiet log and the draft's revision do.
TEST_F(Press, AVideoPressClearsItsDraftsPicturesAndTellsThePage) {
  auto draft = api::default_video_settings();
  draft.prompt = "waves on the pier";
  ASSERT_TRUE(api::set_video_draft(core, f.id, draft));
  // Takes away whatever saving the draft sent, so the event found after the press belongs to the
  // press.
  events();
  auto made = api::generate_videos(core, f.id, f.s01, std::string("video-2"), std::nullopt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(has(events(), "generator_edited " + f.id));
  EXPECT_EQ(logged("wasn't cleared after its press"), 0);
  auto kept = api::get_video_draft(core, f.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.value().revision, 2);
  EXPECT_EQ(kept.value().settings.prompt, "waves on the pier");
  EXPECT_EQ(kept.value().settings.model_id, draft.model_id);
}

TEST_F(Press, AVideoPressWhoseClearingFailedAnswersItsRuns) {
  auto draft = api::default_video_settings();
  draft.prompt = "waves on the pier";
  // Two videos are asked for, and the press makes a run for each, so the answer below holds two
  // ids.
  draft.count = 2;
  ASSERT_TRUE(api::set_video_draft(core, f.id, draft));
  events();
  sql("CREATE TEMP TRIGGER stuck BEFORE UPDATE ON video_generator_state BEGIN SELECT RAISE(ABORT, 'disk trouble'); "
      "END");
  auto made = api::generate_videos(core, f.id, f.s01, std::string("video-1"), std::nullopt);
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_EQ(made.value().size(), 2U);
  EXPECT_FALSE(has(events(), "generator_edited " + f.id));
  // One line for two runs: the draft is cleared once per press, not once per run.
  EXPECT_EQ(logged("the video draft of " + f.id + " wasn't cleared after its press"), 1);
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "2");
  auto kept = api::get_video_draft(core, f.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.value().settings.prompt, "waves on the pier");

  // Pressed again with the same intent, as after a lost answer: the same runs, none new.
  auto again = api::generate_videos(core, f.id, f.s01, std::string("video-1"), std::nullopt);
  ASSERT_TRUE(again) << again.error().text;
  // The whole list is compared, so the repeated press must give the same ids in the same order.
  EXPECT_EQ(again.value(), made.value());
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "2");
}

// An empty list of jobs becomes an error with a sentence the page can show. With several jobs the
// first one stands for the press, so "run_a" and "run_b" give "run_a".
TEST_F(Press, APressThatMadeNoJobIsRefusedAsUnavailable) {
  EXPECT_EQ(said(api::answer(api::first_job({}))), "Generating isn't available right now. Try again later.");
  auto first = api::first_job({"run_a", "run_b"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), "run_a");
}

TEST_F(Press, AnAccountFilmWaitsForItsLastChangesWhateverTheSyncState) {
  account();
  compose(picture());
  // Empties the outbox of what the setup left there, so that the update below is the only change
  // waiting.
  sql("DELETE FROM sync_outbox");
  // Only the composer in the outbox: the press goes.
  sql(fmt::format("UPDATE generator_state SET prompt = 'a lighthouse at dusk', revision = revision + 1 "
                  "WHERE project_id = '{}'",
                  f.id));
  auto pressed = api::generate(core, f.id, f.s01, std::string("svc-1"), std::nullopt);
  ASSERT_TRUE(pressed) << pressed.error().text;
  // Counts requests at the generation service, where an account film's press goes instead of
  // straight to fal.
  EXPECT_EQ(service.count("POST", "/v1/generations"), 1U);
  EXPECT_EQ(q(fmt::format("SELECT origin FROM runs WHERE id = '{}'", pressed.value())), "user");

  sql(fmt::format("UPDATE scenes SET title = 'Harbour' WHERE id = '{}'", f.s01));
  // Makes sure the changed title is really waiting. With an empty outbox the refusals below would
  // not be about unsaved changes.
  ASSERT_NE(outbox(), 0);
  const struct {
    SyncState state;
    const char* sentence;
  } cases[] = {
      {SyncState::Saved, "Saving your last changes\u2026"},
      {SyncState::Saving, "Saving your last changes\u2026"},
      {SyncState::Offline, "Offline. Generate when you're back online."},
      {SyncState::Update, "Update to keep saving"},
      {SyncState::SignIn, "Sign in to keep saving"},
  };
  // Even the Saved state is refused while the title waits, so the outbox decides whether the press
  // goes and the state only picks the sentence. The same intent serves all five cases because a
  // refused press records no run.
  for (const auto& c : cases) {
    engine->state = c.state;
    EXPECT_EQ(said(api::generate(core, f.id, f.s01, std::string("svc-2"), std::nullopt)), c.sentence);
  }
  // Still the one request of the first press: the refusals came before anything was sent.
  EXPECT_EQ(service.count("POST", "/v1/generations"), 1U);
  EXPECT_EQ(prompt_of(f.id), "");
}

TEST_F(Press, TheServicesNewPriceReachesThePageUnchanged) {
  account();
  compose(picture());
  sql("DELETE FROM sync_outbox");
  // The service answers the press with a conflict that carries its price. The page gets the word
  // and the number joined by a colon, here "price_changed:0.5", and needs both to ask the person.
  service.script_all(Call::press, {Knob::json(409, R"({"error":"price_changed","price_usd":0.5})")});
  EXPECT_EQ(said(api::generate(core, f.id, f.s01, std::string("svc-3"), std::nullopt)), "price_changed:0.5");
  // Refused: the composer stays for the press with the accepted price.
  EXPECT_EQ(prompt_of(f.id), "a lighthouse at dusk");
  // A refused press leaves no run behind, neither waiting nor failed.
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
}

TEST_F(Press, TheCheckPutsTheGatesAboveTheSettings) {
  const std::string none = "-";
  // Folds the three outcomes into one string: a failed check gives "sentence: " and its text, a
  // blocker gives its kind and text, and no blocker gives "-". A blocker without text therefore
  // reads "empty: ", with the space kept.
  auto kind = [&](const quorvella_gen::models::GenSettings& s) {
    auto c = api::check_settings(core, f.id, s);
    if (!c) return "sentence: " + c.error().text;
    return c.value().blocker ? c.value().blocker->kind + ": " + c.value().blocker->text : none;
  };
  // Two spaces count as no prompt. These settings have a blocker of their own, so wherever another
  // kind is answered for them, that gate ranks higher.
  auto blank = picture("  ");

  // This computer's film: the key first, then the bring-in once someone is signed in.
  EXPECT_EQ(kind(picture()), none);
  EXPECT_EQ(kind(blank), "empty: ");
  // The key stays away for the rest of the test, so each later answer other than "setup" also
  // shows that the key was not what mattered.
  core.runner.set_fal(std::nullopt);
  EXPECT_EQ(kind(picture()), "setup: Add your key in Settings");
  sign_in("usr_1");
  // The key is still missing here, yet signing in changes the answer: for a signed-in person
  // bringing the film in comes before the key.
  EXPECT_EQ(kind(picture()), "bring_in: Only on this computer. Bring it in to generate.");
  sql(fmt::format("INSERT INTO bring_ins (project_id, account_id, state, claim_id, started_at) VALUES ('{}', 'usr_1', "
                  "'waiting', 'clm_1', 'x')",
                  f.id));
  // A waiting bring-in outranks both the missing key and the blank prompt.
  EXPECT_EQ(kind(blank), "bringing: Bringing in\u2026");

  // An account film needs no key; being offline outranks refused settings, and today's limit
  // anything the settings say.
  account();
  EXPECT_EQ(kind(picture()), none);
  engine->state = SyncState::Offline;
  EXPECT_EQ(kind(blank), "offline: Offline. Generate when you're back online.");
  // Back to a state that doesn't block, so the next answer can only come from the remembered limit
  // or the settings.
  engine->state = SyncState::Saved;
  cg::remember(core.projects_dir, "image", std::string("Today's image limit is reached."));
  EXPECT_EQ(kind(blank), "limit: Today's image limit is reached.");
  // Without a sync engine an account film counts as offline. The test never takes the remembered
  // limit back, so this answer also ranks above it.
  core.sync = nullptr;
  EXPECT_EQ(kind(picture()), "offline: Offline. Generate when you're back online.");
}

// Without sync the list is the full catalogue. With it, a model is listed only if some route can
// make it, and in the shapes that route knows.
TEST_F(Press, TheModelListIsTheCatalogueWithoutSyncAndWhatTheRoutesMakeWithIt) {
  const auto all = quorvella_gen::capabilities::models();
  EXPECT_EQ(api::list_models(core).size(), all.size());

  // Everything goes to one picture service that makes one model in one shape.
  account();
  // The policy turns fal off and leaves one service with a single verified route, so of the whole
  // catalogue one model remains.
  quorvella_core::routing::take(
      core.projects_dir, core.hub,
      quorvella_base::json::parse_strict(
          R"({"table":{"routes":[{"model":"nano-banana-2","provider":"magnific","verified":true,"same_picture":true,)"
          R"("price":{"per_image":{"1K":0.05}},"magnific":{"create":"c","aspect_field":"ar","aspects":{"1:1":"square"},)"
          R"("resolutions":{"1K":null},"max_count":1,"references_field":"refs","reference_shape":"urls",)"
          R"("max_references":3}}],"policy":{"providers":{"fal":false,"magnific":true}}}})")
          .value());
  const auto listed = api::list_models(core);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.front().id, "nano-banana-2");
  // The route maps "1:1" to the service's own word "square"; the page gets the catalogue's name
  // for the shape, not the service's.
  EXPECT_EQ(listed.front().aspects, std::vector<std::string>{"1:1"});

  // An engine whose session has ended still lists by the routes it was last told.
  struct SessionEnded final : quorvella_test::ServiceEngine {
    using ServiceEngine::ServiceEngine;
    // Only this answer changes; the rest behaves as the engine the other tests use.
    bool signed_in() const override { return false; }
  };
  core.sync = std::make_shared<SessionEnded>(rt.executor(), service);
  // The routes were taken into the core's own folder and hub, not into the engine, so swapping the
  // engine doesn't lose them.
  EXPECT_EQ(api::list_models(core).size(), 1U);
}

// The composer's pass-throughs: each refusal of a viewer reaches the page with nothing written
// or announced; the owner's edits land with their arguments in place and their own event.
TEST_F(Press, ComposerEditsReachTheirRecordsAndAViewersAreRefused) {
  namespace generator = quorvella_core::repo::generator;
  // The composer, the run and the patch get three different prompts, dusk, noon and night, so each
  // check below can tell which source the text came from.
  compose(picture());
  const std::string made = run(f.id, f.s01, "done");
  const std::string pic = image(f.id, made, f.s01);
  // Gives the finished run settings of its own, which the reuse at the end has to bring back into
  // the composer.
  sql(fmt::format("UPDATE runs SET settings_json = '{}' WHERE id = '{}'",
                  quorvella_gen::models::write(picture("a harbour at noon")), made));
  generator::GenPatch patch;
  patch.prompt = "a lighthouse at night";
  patch.count = 2;
  // The reference names its picture as "img:" followed by the image id.
  const generator::RefOp add = generator::ref_op::Add{"img:" + pic, quorvella_gen::models::RefKind::plain, std::nullopt};

  share(f.id, "viewer");
  const std::string before = dump(f.id);
  const struct {
    const char* name;
    std::function<std::string()> call;
  } refused[] = {
      {"patch_generator", [&] { return said(api::patch_generator(core, f.id, patch)); }},
      {"edit_references", [&] { return said(api::edit_references(core, f.id, add, true)); }},
      {"reuse_run", [&] { return said(api::reuse_run(core, f.id, made)); }},
      {"settle_run", [&] { return said(api::settle_run(core, f.id, made)); }},
      {"retry_download", [&] { return said(api::retry_download(core, made)); }},
  };
  // The calls run on a film that already has a run, a picture and a filled composer, so each would
  // have something to work on if its guard let it through.
  for (const auto& c : refused) EXPECT_EQ(c.call(), "You can view this film") << c.name;
  EXPECT_EQ(dump(f.id), before);
  // Nothing in this test has emptied the queue before, so the setup must have been silent as well.
  EXPECT_TRUE(events().empty());

  // An account film without a role may be edited, which opens the same calls without making the
  // film local again.
  share(f.id, std::nullopt);
  auto patched = api::patch_generator(core, f.id, patch);
  ASSERT_TRUE(patched) << patched.error().text;
  EXPECT_EQ(patched.value().settings.prompt, "a lighthouse at night");
  EXPECT_EQ(patched.value().settings.count, 2U);
  EXPECT_EQ(q("SELECT count(*) FROM events WHERE kind = 'generator_manual_edit'"), "1");
  // A patch leaves its trace as a row in the events table and sends nothing over the hub. The two
  // are separate: the dump reads the first, events() the second.
  EXPECT_TRUE(events().empty());

  // From the panel the page already shows the edit; from elsewhere the panel must read it.
  auto added = api::edit_references(core, f.id, add, true);
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_EQ(added.value().settings.references.size(), 1U);
  EXPECT_EQ(events(), std::vector<std::string>{"generator_edited " + f.id});
  // A reference has an id of its own, apart from its picture's, and later edits name it by that
  // one.
  const std::string ref = added.value().settings.references.front().id;
  auto moved = api::edit_references(core, f.id, generator::ref_op::SetKind{ref, quorvella_gen::models::RefKind::look},
                                    false);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(events(), std::vector<std::string>{"generator_changed " + f.id});
  // Removing a reference that isn't there is an error and not a silent success, and a refused edit
  // announces nothing.
  EXPECT_NE(said(api::edit_references(core, f.id, generator::ref_op::Remove{"ref_gone"}, true)), "ok");
  EXPECT_TRUE(events().empty());

  auto views = api::resolve_refs(core, f.id, added.value().settings.references);
  ASSERT_TRUE(views) << views.error().text;
  ASSERT_EQ(views.value().size(), 1U);
  // Resolving turns the stored "img:" form back into the plain image id it was made from.
  EXPECT_EQ(views.value().front().image_id, pic);

  auto reused = api::reuse_run(core, f.id, made);
  ASSERT_TRUE(reused) << reused.error().text;
  // The run's prompt has replaced the patched one. Like an edit from elsewhere, this is sent as
  // "generator_changed", so the panel reads its settings anew.
  EXPECT_EQ(reused.value().settings.prompt, "a harbour at noon");
  EXPECT_EQ(events(), std::vector<std::string>{"generator_changed " + f.id});

  // The run's own refusals reach the page: another film's run, a run with nothing to fetch.
  const auto other = film("Other");
  // The run exists but belongs to the first film, so asking for it under another film has to fail.
  EXPECT_NE(said(api::settle_run(core, other.id, made)), "ok");
  EXPECT_EQ(said(api::settle_run(core, f.id, made)), "Only a batch that didn't finish can let its missing images go");
  EXPECT_EQ(said(api::retry_download(core, made)), "Only a batch whose images didn't arrive can fetch them again");
  // Neither refusal moved the run out of its finished state.
  EXPECT_EQ(status(made), "done");
}

}  // namespace
