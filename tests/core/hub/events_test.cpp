/*
 * Pins the JSON text of the application's events by comparing each one with a literal. A table
 * pairs events with their expected text, and one loop writes each event, compares the result
 * character by character, reads the literal back with the strict parser and notes which variant it
 * covered. The closing counts tie the table to the variant type, so an event kind without a row
 * makes the test fail. A second test checks the word written for each sync state.
 */
#include "core/hub/events.hpp"

#include <set>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

namespace json = quorvella_base::json;
namespace ev = quorvella_core::hub::events;
using quorvella_core::hub::AppEvent;
using quorvella_core::hub::HerePerson;
using quorvella_core::hub::HereTab;
using quorvella_core::hub::LiveCursor;
using quorvella_core::sync::worker::SyncState;

// Pairs an event with its exact expected text. Since text is compared and not parsed JSON, key
// order, spacing and number format are all fixed by these rows.
struct Golden {
  AppEvent event;
  const char* json;
};

TEST(AppEventJson, EveryVariantWritesItsTypeAndFields) {
  // Has every optional part filled in, to show the nested tab object and the place as written.
  const HerePerson ann{"u1", "Ann", "quorvella://localhost/people/u1/photo", 3, HereTab{"cnv_1", "canvas", true, "Board"},
                       "S01"};
  // The counterpart with every optional part absent: each must be written as null and not left
  // out. Colour 255 has to appear as a number, not as a character.
  const HerePerson bo{"u2", "Bo", std::nullopt, 255, std::nullopt, std::nullopt};
  // Holds a fraction and a whole number as coordinates; the whole one must keep its decimal, so
  // -3.0 is written and not -3.
  const LiveCursor cur{"mac-1", "u1", "Ann", 7, "S02", 12.5, -3.0, {"img_1", "img_2"}};
  // Has 38 rows: one for each of the 35 variants, then three that repeat a kind with other
  // contents. Absent optionals are expected as null and empty lists as [], so a reader finds the
  // same keys in every event of a kind. DevPing carries the largest 32-bit unsigned value, which
  // would come out as -1 if it were written as signed.
  const Golden table[] = {
      {ev::RunChanged{"prj_1", "run_1"}, R"({"type":"run_changed","project_id":"prj_1","run_id":"run_1"})"},
      {ev::VideoRunChanged{"prj_1", "run_2"}, R"({"type":"video_run_changed","project_id":"prj_1","run_id":"run_2"})"},
      {ev::VideoChanged{"prj_1", "vid_1"}, R"({"type":"video_changed","project_id":"prj_1","video_id":"vid_1"})"},
      {ev::GeneratorChanged{"prj_1"}, R"({"type":"generator_changed","project_id":"prj_1"})"},
      {ev::GeneratorEdited{"prj_1"}, R"({"type":"generator_edited","project_id":"prj_1"})"},
      {ev::MessageAdded{"prj_1", "cht_1", "msg_1"},
       R"({"type":"message_added","project_id":"prj_1","chat_id":"cht_1","message_id":"msg_1"})"},
      {ev::AssistantDelta{"prj_1", "cht_1", "Hel\"lo\n"},
       R"({"type":"assistant_delta","project_id":"prj_1","chat_id":"cht_1","text":"Hel\"lo\n"})"},
      {ev::AssistantState{"prj_1", "cht_1", "streaming"},
       R"({"type":"assistant_state","project_id":"prj_1","chat_id":"cht_1","state":"streaming"})"},
      {ev::AssistantActivity{"prj_1", "cht_1", "Reading the Brief"},
       R"({"type":"assistant_activity","project_id":"prj_1","chat_id":"cht_1","text":"Reading the Brief"})"},
      {ev::AssistantStep{"prj_1", "cht_1", "trn_1", "stp_1", "search", "Looking", std::nullopt, "running"},
       R"({"type":"assistant_step","project_id":"prj_1","chat_id":"cht_1","turn_id":"trn_1","step_id":"stp_1",)"
       R"("icon":"search","title":"Looking","detail":null,"state":"running"})"},
      {ev::TurnEnded{"prj_1", "cht_1", "failed", "rate_limit", "Slow down."},
       R"({"type":"turn_ended","project_id":"prj_1","chat_id":"cht_1","outcome":"failed",)"
       R"("error_class":"rate_limit","message":"Slow down."})"},
      {ev::ContextUsage{"prj_1", "cht_1", 1200, 200000},
       R"({"type":"context_usage","project_id":"prj_1","chat_id":"cht_1","used":1200,"max":200000})"},
      {ev::ChatsChanged{"prj_1"}, R"({"type":"chats_changed","project_id":"prj_1"})"},
      {ev::ProjectContextChanged{"prj_1"}, R"({"type":"project_context_changed","project_id":"prj_1"})"},
      {ev::BriefDrafting{"prj_1", "done", std::nullopt},
       R"({"type":"brief_drafting","project_id":"prj_1","state":"done","message":null})"},
      {ev::Notice{"prj_1", "Saved."}, R"({"type":"notice","project_id":"prj_1","text":"Saved."})"},
      {ev::ScenesChanged{"prj_1"}, R"({"type":"scenes_changed","project_id":"prj_1"})"},
      {ev::AssetsChanged{"prj_1"}, R"({"type":"assets_changed","project_id":"prj_1"})"},
      {ev::CanvasChanged{"prj_1", "cnv_1", 42, "you", "op_1"},
       R"({"type":"canvas_changed","project_id":"prj_1","canvas_id":"cnv_1","revision":42,"origin":"you","op_id":"op_1"})"},
      {ev::SyncStatus{SyncState::SignIn, 3, {"prj_1", "prj_2"}},
       R"({"type":"sync_status","state":"sign_in","pending":3,"projects":["prj_1","prj_2"]})"},
      {ev::MediaReady{"ab12"}, R"({"type":"media_ready","hash":"ab12"})"},
      {ev::BringIn{""}, R"({"type":"bring_in","project_id":""})"},
      {ev::AccessEnded{"prj_1", "Night Shift"}, R"({"type":"access_ended","project_id":"prj_1","name":"Night Shift"})"},
      {ev::ChangeRefused{std::nullopt, "Not allowed.", {"scn_1"}},
       R"({"type":"change_refused","project_id":null,"text":"Not allowed.","ids":["scn_1"]})"},
      {ev::Resync{}, R"({"type":"resync"})"},
      {ev::Flush{}, R"({"type":"flush"})"},
      {ev::AccountChanged{}, R"({"type":"account_changed"})"},
      {ev::SettingsChanged{}, R"({"type":"settings_changed"})"},
      {ev::WorkspacesChanged{}, R"({"type":"workspaces_changed"})"},
      {ev::NotificationsChanged{}, R"({"type":"notifications_changed"})"},
      {ev::BellOpen{"ntf_1"}, R"({"type":"bell_open","id":"ntf_1"})"},
      {ev::UpdateReady{"1.4.0"}, R"({"type":"update_ready","version":"1.4.0"})"},
      {ev::PeopleHere{"prj_1", {ann, bo}},
       R"({"type":"people_here","project_id":"prj_1","people":[)"
       R"({"user_id":"u1","name":"Ann","photo_url":"quorvella://localhost/people/u1/photo","colour":3,)"
       R"("tab":{"id":"cnv_1","media":"canvas","canvas":true,"label":"Board"},"place":"S01"},)"
       R"({"user_id":"u2","name":"Bo","photo_url":null,"colour":255,"tab":null,"place":null}]})"},
      {ev::Cursors{"prj_1", {cur}},
       R"({"type":"cursors","project_id":"prj_1","cursors":[)"
       R"({"mac":"mac-1","user_id":"u1","name":"Ann","colour":7,"place":"S02","x":12.5,"y":-3.0,"sel":["img_1","img_2"]}]})"},
      {ev::DevPing{4294967295u}, R"({"type":"dev_ping","n":4294967295})"},
      // Edge forms: a whole film's canvases, empty lists, an unsigned count as a number.
      {AppEvent::canvases("prj_9"),
       R"({"type":"canvas_changed","project_id":"prj_9","canvas_id":null,"revision":null,"origin":null,"op_id":null})"},
      {ev::SyncStatus{SyncState::Saved, 0, {}}, R"({"type":"sync_status","state":"saved","pending":0,"projects":[]})"},
      {ev::PeopleHere{"prj_1", {}}, R"({"type":"people_here","project_id":"prj_1","people":[]})"},
  };

  // Collects variant indexes, and repeats collapse in a set: the 38 rows leave 35 entries, so the
  // edge rows cannot hide a kind that has no row.
  std::set<std::size_t> covered;
  for (const Golden& g : table) {
    covered.insert(g.event.variant().index());
    // The literal itself is the expected value, so a renamed field or a changed field order shows
    // up here even where the JSON would mean the same.
    EXPECT_EQ(json::write(to_json(g.event)), g.json);
    // The written text is what the strict reader accepts, and "type" names the variant.
    auto back = json::parse_strict(g.json);
    // Ends the whole test at the first literal that does not parse, because value() below needs a
    // parsed result; the rows after it are then not checked.
    ASSERT_TRUE(back) << g.json;
    EXPECT_EQ(back.value().at("type").as_string(), g.event.type());
  }
  // Fails when a variant is added without a row in the table.
  EXPECT_EQ(covered.size(), std::variant_size_v<AppEvent::Variant>);
  // Fails whenever the number of variants changes, even if the table was extended. Adding an event
  // therefore takes two edits here: a row with its text, and this number.
  EXPECT_EQ(std::variant_size_v<AppEvent::Variant>, 35u);
}

TEST(AppEventJson, SyncStatesAreTheirTexts) {
  // The words are written out by hand instead of being derived from the enum names, which differ
  // in more than case: SignIn becomes "sign_in".
  const std::pair<SyncState, const char*> cases[] = {{SyncState::Saved, "saved"},
                                                     {SyncState::Saving, "saving"},
                                                     {SyncState::Offline, "offline"},
                                                     {SyncState::Update, "update"},
                                                     {SyncState::SignIn, "sign_in"}};
  for (auto [state, text] : cases) {
    // Goes through a complete SyncStatus event, so the state is checked as it is sent; the zero
    // count and the empty list are only filling.
    EXPECT_EQ(to_json(AppEvent(ev::SyncStatus{state, 0, {}})).at("state").as_string(), text);
  }
}

}  // namespace
