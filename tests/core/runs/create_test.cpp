/*
 * Covers how runs come to be recorded: what is written and announced, which calls answer with an
 * earlier run, and which are refused. The tests call create, create_videos or retry, then read the
 * tables and what a subscriber received. An accepted repeat gets the earlier ids back with no new
 * row and no announcement. A refused call comes back as an error and adds no run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gen/press/press.hpp"
#include "tests/core/runs/local.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace models = quorvella_gen::models;

struct Create : quorvella_test::Local {
  // Counts come back as text, so the tests compare them with strings such as "1".
  std::string runs_of(const std::string& film) const { return count("FROM runs WHERE project_id = '" + film + "'"); }
  std::string events() const { return count("FROM events"); }
};

TEST_F(Create, AStartedRunIsRecordedAndAnnounced) {
  key();
  // Subscribed before the run is made, so that its announcement can't be missed.
  auto rx = runner.subscribe();
  auto r = request(settings("nano-banana-2"));
  r.origin = "assistant";
  r.auto_started = true;
  auto id = runner.create(r);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(q("SELECT status, origin, auto_started, scene_id, est_cost_usd FROM runs WHERE id = '" + id.value() + "'"),
            fmt::format("submitting|assistant|1|{}|0.08", f.s01));
  // The query has no filter, so it also shows that this is the only event. The doubled braces are
  // fmt's way to write single ones around the JSON.
  EXPECT_EQ(q("SELECT kind, ref_id, data_json FROM events"),
            fmt::format("run_created|{}|{{\"origin\":\"assistant\",\"start\":true}}", id.value()));
  sent();
  EXPECT_EQ(changed(rx), std::vector<std::string>{id.value()});
}

TEST_F(Create, OneRunPerIntentAlsoLongAfter) {
  key();
  auto r = request(settings("nano-banana-2"));
  r.intent_id = "int_1";
  const std::string first = runner.create(r).value();
  sent();
  // Makes the run look long finished. An intent is matched whatever the status of its run, so a
  // late repeat can't start and charge a second one.
  sql("UPDATE runs SET status = 'done', updated_at = 'x' WHERE id = '" + first + "'");
  auto rx = runner.subscribe();
  const std::string before = events();
  runner.set_fal(std::nullopt);  // nothing is tested again either
  // The intent alone decides: the changed prompt is neither compared nor stored.
  r.settings.prompt = "something else entirely";
  auto again = runner.create(r);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again.value(), first);
  EXPECT_EQ(runs_of(f.id), "1");
  EXPECT_EQ(events(), before);
  EXPECT_EQ(status(first), "done");
  EXPECT_TRUE(drained(rx).empty());
}

TEST_F(Create, AnIntentOfAnotherFilmIsRefused) {
  key();
  auto other = film("Other");
  auto r = request(settings("nano-banana-2"));
  // The intent is first used on the other film, with that film's own scene. The request is then
  // turned back to this film, without a scene, since the old one belongs to the other.
  r.intent_id = "int_shared";
  r.project_id = other.id;
  r.scene_id = other.s01;
  const std::string theirs = runner.create(r).value();
  r.project_id = f.id;
  r.scene_id = std::nullopt;
  // The first pass goes through create, the second through create_videos with video settings. Both
  // must refuse with the same text, as the intent is looked up on either path.
  for (int videos = 0; videos < 2; ++videos) {
    std::string refusal;
    if (videos == 0) {
      auto mine = runner.create(r);
      ASSERT_FALSE(mine);
      refusal = mine.error().to_string();
    } else {
      auto v = r;
      v.settings = settings("kling-4");
      v.settings.video = models::VideoSettings{std::nullopt, std::nullopt, 5, false};
      auto mine = runner.create_videos(v);
      ASSERT_FALSE(mine);
      refusal = mine.error().to_string();
    }
    EXPECT_EQ(refusal, "invalid state: intent int_shared is a run of another film");
  }
  EXPECT_EQ(runs_of(f.id), "0");
  EXPECT_EQ(status(theirs), "submitting");
}

TEST_F(Create, TheSameToolCallIsTestedAgainBeforeItAnswers) {
  key();
  auto r = request(settings("nano-banana-2"));
  r.origin = "assistant";
  r.tool_use_id = "toolu_1";
  const std::string first = runner.create(r).value();

  // A repeated tool call, unlike a repeated intent, is checked in full before it answers. Without
  // the key, and then with a missing reference, it is refused although its run exists; once both
  // are put right it gets the first run's id.
  runner.set_fal(std::nullopt);
  auto no_key = runner.create(r);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(quorvella_test::refusal(no_key.error()), "Add your fal key in Settings before generating");
  key();
  r.settings.references.push_back(models::Ref::make("img:gone", models::RefKind::plain));
  EXPECT_EQ(quorvella_test::refusal(runner.create(r).error()), "Reference 1 no longer exists");
  r.settings.references.clear();
  sent();
  auto rx = runner.subscribe();
  EXPECT_EQ(runner.create(r).value(), first);
  EXPECT_EQ(runs_of(f.id), "1");
  EXPECT_TRUE(drained(rx).empty());
}

TEST_F(Create, ACardNeedsNoKeyAndAStartedRunDoes) {
  // The second argument leaves the run unstarted, so it becomes a card waiting to be confirmed.
  auto card = runner.create(request(settings("nano-banana-2"), false));
  ASSERT_TRUE(card) << card.error().to_string();
  EXPECT_EQ(status(card.value()), "awaiting_confirm");

  auto started = runner.create(request(settings("nano-banana-2")));
  ASSERT_FALSE(started);
  EXPECT_EQ(quorvella_test::refusal(started.error()), "Add your fal key in Settings before generating");

  key();
  // Signing in changes the rule for a film that is only on this computer: a started run is now
  // refused although the key is there.
  signed_in();
  auto pressed = request(settings("nano-banana-2"));
  pressed.scene_id = f.s01;
  const std::string events_before = events();
  auto here = runner.create(pressed);
  ASSERT_FALSE(here);
  EXPECT_EQ(quorvella_test::refusal(here.error()), "Only on this computer. Bring it in to generate.");
  // A claimed bring-in of the same film changes the reason given, not the outcome.
  sql("INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at) VALUES ('" + f.id +
      "', 'acc_1', 'clm_1', 'claimed', 'x')");
  EXPECT_EQ(quorvella_test::refusal(runner.create(pressed).error()), "Bringing in\u2026");
  // The one run is the card made at the start; the refused calls added neither runs nor events.
  EXPECT_EQ(runs_of(f.id), "1");
  EXPECT_EQ(events(), events_before);
  EXPECT_EQ(status(card.value()), "awaiting_confirm");  // nothing superseded it

  // A card is still made on a film that may not generate here.
  pressed.start = false;
  EXPECT_TRUE(runner.create(pressed));
}

TEST_F(Create, ANewRunCancelsTheFilmsCardsAndAnnouncesThemFirst) {
  key();
  auto other = film("Other");
  // Another film's card, there to show that only cards of the run's own film are cancelled.
  const std::string theirs = run(other.id, other.s01, "awaiting_confirm");
  const std::string a = runner.create(request(settings("nano-banana-2"), false)).value();
  auto rx = runner.subscribe();
  const std::string b = runner.create(request(settings("nano-banana-2"), false)).value();
  // The superseded card comes before the run that replaced it, so a subscriber hears of the
  // cancellation first.
  EXPECT_EQ(drained(rx), (std::vector<std::string>{a, b}));
  EXPECT_EQ(status(a) + "|" + note(a), "cancelled|Cancelled before it started. Nothing was charged.");
  // A started run supersedes a waiting card just as a new card does: b is cancelled and c follows
  // it.
  const std::string c = runner.create(request(settings("nano-banana-2"))).value();
  sent();
  EXPECT_EQ(changed(rx), (std::vector<std::string>{b, c}));
  EXPECT_EQ(status(b), "cancelled");
  EXPECT_EQ(status(theirs), "awaiting_confirm");
}

TEST_F(Create, RefusalsWriteNothing) {
  key();
  const std::string before = events();
  // A film without a single folder.
  sql("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_bare', 'Bare', 'bare', "
      "'/nowhere', '/nowhere/context.md', 'x')");
  // Key and settings are in order here, so what refuses the run is that the film has no scene to
  // put it in.
  auto r = request(settings("nano-banana-2"));
  r.project_id = "prj_bare";
  EXPECT_EQ(quorvella_test::refusal(runner.create(r).error()), "Create a scene first");
  auto bad = request(settings("nano-banana-2"));
  bad.settings.count = 9;
  EXPECT_EQ(quorvella_test::refusal(runner.create(bad).error()), "Nano Banana 2 makes 1-4 images per run");
  auto frames = request(settings("kling-4"));
  frames.settings.video = models::VideoSettings{models::Ref::make("img:gone", models::RefKind::plain), std::nullopt, 5, false};
  EXPECT_EQ(quorvella_test::refusal(runner.create(frames).error()), "Start is missing");
  // Checked after all the refusals together, so a row or event left by any one of them would show.
  EXPECT_EQ(count("FROM runs"), "0");
  EXPECT_EQ(events(), before);
}

TEST_F(Create, AVideoPressIsOneBatchOfRunsWithJobIntents) {
  key();
  auto r = request(settings("kling-4"));
  // A count of 3 becomes three runs that each store a count of 1.
  r.settings.count = 3;
  r.settings.video = models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  // The jobs' intents come from this one: the first keeps it as it is and the later ones add their
  // number, giving I, I#1 and I#2. The batch id is worked out from the intent too, which lets the
  // test compute the expected one.
  r.intent_id = "I";
  auto ids = runner.create_videos(r);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids.value().size(), 3u);
  const std::string batch = quorvella_gen::press::batch_id("I");
  EXPECT_EQ(q("SELECT intent_id, batch_id, media, json_extract(settings_json, '$.count') FROM runs ORDER BY rowid"),
            fmt::format("I|{0}|video|1,I#1|{0}|video|1,I#2|{0}|video|1", batch));
  // The ids are returned in the order the rows were written, so a caller can match them to the
  // jobs.
  EXPECT_EQ(q("SELECT id FROM runs ORDER BY rowid"), fmt::format("{},{},{}", ids.value()[0], ids.value()[1], ids.value()[2]));

  sent();
  auto rx = runner.subscribe();
  // Repeating the press finds the three runs by their intents and returns the same ids in the same
  // order.
  EXPECT_EQ(runner.create_videos(r).value(), ids.value());
  EXPECT_EQ(count("FROM runs"), "3");
  EXPECT_TRUE(drained(rx).empty());

  auto picture_press = request(settings("nano-banana-2"));
  EXPECT_EQ(quorvella_test::refusal(runner.create_videos(picture_press).error()), "That's not a video");
}

TEST_F(Create, ARetriedVideoJoinsItsBatch) {
  key();
  auto r = request(settings("kling-4"));
  r.settings.count = 2;
  r.settings.video = models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  auto ids = runner.create_videos(r).value();
  // Set by SQL to have a failed run without sending anything. failed has no move out, so a retry
  // is a new run that points back through retry_of.
  sql("UPDATE runs SET status = 'failed' WHERE id = '" + ids[1] + "'");
  auto again = runner.retry(ids[1], std::nullopt);
  ASSERT_TRUE(again) << again.error().to_string();
  // The comparison inside the query yields 1 when the new run shares the batch of the first video,
  // the one that was not retried.
  EXPECT_EQ(q("SELECT batch_id = (SELECT batch_id FROM runs WHERE id = '" + ids[0] + "'), retry_of FROM runs WHERE id = '" +
              again.value() + "'"),
            "1|" + ids[1]);
}

}  // namespace
