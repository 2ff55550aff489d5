// Rows a sync step wrote become the window's events; refused changes become one sentence per film.
#include "core/sync/worker/touched.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/hub/events.hpp"
#include "core/sync/refused/refused.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"

namespace {

namespace ev = quorvella_core::hub::events;
namespace json = quorvella_base::json;
namespace refused = quorvella_core::sync::refused;
using quorvella_core::hub::AppEvent;
using quorvella_core::sync::worker::Touched;
using refused::Refused;

// "type film id" per event, the id being a run's or a video's; joined by ", ".
std::string brief(const std::vector<AppEvent>& events) {
  // Fields are printed in the fixed order of the key list, and one that is missing or not a string
  // is skipped, so an event without a film reads "change_refused x". An empty string still adds
  // its space, which is why an expected text can end in "prj_a ".
  std::string out;
  for (const AppEvent& e : events) {
    auto v = quorvella_core::hub::to_json(e).as_object();
    std::string line(v.at("type").as_string());
    for (const char* key : {"project_id", "run_id", "video_id", "text"}) {
      if (auto* f = v.if_contains(key); f && f->is_string()) line += " " + std::string(f->as_string());
    }
    out += (out.empty() ? "" : ", ") + line;
  }
  return out;
}

// Holds one image run with its image and one video run with its video and mark, so a touched id
// can be traced to its run or video. The rows go in under "pull" and leave nothing in the outbox.
struct Shown {
  Shown() {
    s.pulled(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
        "media) VALUES ('run_i', 'prj_a', 'm', 'p', '{}', 'done', 'user', 't', 't', 'image'),"
        "('run_v', 'prj_a', 'm', 'p', '{}', 'done', 'user', 't', 't', 'video');"
        "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) "
        "VALUES ('img_1', 'run_i', 'prj_a', 0, 1, 1, 'ab', 't');"
        "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, created_at) "
        "VALUES ('vid_1', 'run_v', 'prj_a', 1, 1, 1, 1000, 24, 1, 10, 'cd', 't');"
        "INSERT INTO video_marks (id, video_id, in_frame, out_frame, author, created_at, updated_at) "
        "VALUES ('mrk_1', 'vid_1', 0, 1, 'me', 't', 't');");
  }
  std::string events(const Touched& t) const { return brief(t.events_in(*s.d.read())); }
  quorvella_test::SyncDb s;
};

TEST(Touched, EachTableGivesTheEventsOfWhatItShows) {
  Shown f;
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // (table, id) in prj_a
    std::string events;
  };
  // Ids that no longer have a row matter as much as those that do. run_i is known to be an image
  // run and run_v a video run, but run_x has no row to tell its kind, so both sorts of run event
  // are expected for it. The mark mrk_gone can't be traced to a video and gives a video event with
  // an empty id, whereas vid_2 needs no row because the touched id is itself the video's.
  const std::vector<Case> cases = {
      {{{"scenes", "scn_a"}}, "scenes_changed prj_a, assets_changed prj_a"},
      {{{"images", "img_1"}}, "canvas_changed prj_a, run_changed prj_a run_i, scenes_changed prj_a"},
      {{{"runs", "run_i"}, {"runs", "run_v"}, {"runs", "run_x"}},
       "run_changed prj_a run_i, run_changed prj_a run_x, video_run_changed prj_a run_v, video_run_changed prj_a run_x"},
      {{{"video_marks", "mrk_1"}, {"video_marks", "mrk_gone"}, {"videos", "vid_2"}},
       "canvas_changed prj_a, video_changed prj_a vid_1, video_changed prj_a vid_2, video_changed prj_a "},
      {{{"uploads", "upl_1"}, {"generator_state", "[\"prj_a\",\"user-1\"]"}},
       "generator_changed prj_a, generator_edited prj_a, assets_changed prj_a"},
      {{{"messages", "msg_1"}, {"brief_versions", "brf_1"}}, "chats_changed prj_a, project_context_changed prj_a"},
  };
  for (const Case& k : cases) {
    Touched t;
    // The film is wrapped in a string because the record is keyed by an optional film, and rows of
    // no film use nullopt.
    for (const auto& [table, id] : k.rows) t.add(std::string("prj_a"), table, id);
    EXPECT_EQ(f.events(t), k.events) << k.rows.front().first;
  }
}

// Both limits are tested with one hundred runs that really exist, so a missing event can't be
// blamed on a missing row.
TEST(Touched, ARecordKeepsSixtyFourIdsAndLooksUpSixteen) {
  Shown f;
  f.s.pulled(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at) "
      "SELECT printf('run_%03d', i), 'prj_a', 'm', 'p', '{}', 'done', 'user', 't', 't' FROM n;");
  Touched t;
  // Ids are added from the highest down, so arrival order and id order differ. The first
  // sixty-four are run_099 down to run_036. The events then follow id order within what was kept,
  // so the sixteen looked up are run_036 to run_051, and the other forty-eight give no event.
  for (int i = 99; i >= 0; --i) t.add(std::string("prj_a"), "runs", fmt::format("run_{:03}", i));
  ASSERT_EQ(t.rows.at(std::string("prj_a")).at("runs").size(), Touched::kept);
  std::string want;
  for (int i = 36; i < 52; ++i) want += fmt::format("{}run_changed prj_a run_{:03}", want.empty() ? "" : ", ", i);
  EXPECT_EQ(f.events(t), want);
}

TEST(Touched, NotificationsComeOnceAndReadyEventsLast) {
  Shown f;
  // Notes in two films would each call for notifications_changed, yet it is expected once, right
  // after the first film's canvas event. The conversation without a film adds nothing. The refusal
  // was pushed as a finished event and comes after those worked out from rows.
  Touched t;
  t.add(std::string("prj_a"), "notes", "nte_1");
  t.add(std::string("prj_o"), "notes", "nte_2");
  t.add(std::nullopt, "conversations", "cnv_1");
  t.events.push_back(ev::ChangeRefused{std::string("prj_a"), "Couldn't save the note.", {"nte_1"}});
  EXPECT_EQ(f.events(t),
            "canvas_changed prj_a, notifications_changed, canvas_changed prj_o, change_refused prj_a Couldn't save the note.");

  Touched only;
  only.events.push_back(ev::ChangeRefused{std::nullopt, "x", {}});
  EXPECT_EQ(f.events(only), "change_refused x");

  // The same record is read, added to and read again, since events_in doesn't empty it. A
  // notification without a film gives no event, so the later settings_changed comes from the
  // setting alone.
  Touched people;
  people.add(std::nullopt, "notifications", "n1");
  EXPECT_EQ(f.events(people), "");
  people.add(std::nullopt, "user_settings", "[\"user-1\",\"k\"]");
  EXPECT_EQ(f.events(people), "settings_changed");
  EXPECT_EQ(Touched{}.events_in(*f.s.d.read()).size(), 0u);
}

TEST(Refused, OneSentencePerFilm) {
  quorvella_test::SyncDb s;
  s.pulled(
      "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_a', 'prj_a', 't', 't');"
      "INSERT INTO canvas_nodes (id, canvas_id, kind, created_at, updated_at) VALUES ('grp_1', 'cnv_a', 'group', 't', 't');");
  // A move is told by its columns: x or y, with updated_at not counting against it. The same card
  // with w changed is an ordinary edit and gets the other wording.
  const std::string move = "{\"x\":1,\"updated_at\":\"t\"}";
  struct Case {
    std::vector<Refused> refused;
    std::string words;
  };
  // The wording depends on what can be looked up and on what was refused. scn_a is named by its
  // code, while scn_gone is just "the scene"; grp_1 is found to be a group, while crd_1 has no row
  // and is called a card. Two refusals of one row count as one thing. A refused insert has no
  // earlier state, so nothing is said to be back, unless an update of the same row was refused
  // with it.
  const std::vector<Case> cases = {
      {{{"scenes", "scn_a", "update", "prj_a", "{\"code\":\"S05\"}"}}, "Couldn't save S04B. It's back as it was."},
      {{{"canvas_nodes", "crd_1", "update", "prj_a", move}}, "Couldn't save moving the card. It's back where it was."},
      {{{"canvas_nodes", "crd_1", "update", "prj_a", move}, {"canvas_nodes", "crd_1", "update", "prj_a", "{\"y\":2}"}},
       "Couldn't save moving the card. It's back where it was."},
      {{{"canvas_nodes", "crd_1", "update", "prj_a", "{\"w\":1,\"updated_at\":\"t\"}"}},
       "Couldn't save the card. It's back as it was."},
      {{{"canvas_nodes", "grp_1", "update", "prj_a", "{\"name\":\"G\"}"}}, "Couldn't save the group. It's back as it was."},
      {{{"canvas_nodes", "crd_1", "update", "prj_a", move}, {"notes", "nte_1", "update", "prj_a", move}},
       "Couldn't save moving 2 changes. They're back where they were."},
      {{{"canvas_nodes", "crd_1", "update", "prj_a", "{\"name\":\"a\"}"}, {"notes", "nte_1", "update", "prj_a", std::nullopt}},
       "Couldn't save 2 changes. They're back as they were."},
      {{{"notes", "nte_1", "insert", "prj_a", "{}"}}, "Couldn't save the note."},
      {{{"notes", "nte_1", "insert", "prj_a", "{}"}, {"notes", "nte_2", "insert", "prj_a", "{}"}}, "Couldn't save 2 notes."},
      {{{"notes", "nte_1", "insert", "prj_a", "{}"}, {"notes", "nte_1", "update", "prj_a", "{\"text\":\"b\"}"}},
       "Couldn't save the note. It's back as it was."},
      {{{"sync_odd", "x", "delete", "prj_a", std::nullopt}}, "Couldn't save a change. It's back as it was."},
      {{{"scenes", "scn_gone", "delete", "prj_a", std::nullopt}}, "Couldn't save the scene. It's back as it was."},
  };
  auto r = s.d.read();
  for (const Case& k : cases) EXPECT_EQ(refused::words(*r, k.refused), k.words) << k.words;

  // The films are given out of order and nte_1 twice. The result has the event without a film
  // first, then prj_a, then prj_b, and nte_1 appears once among the ids of prj_a.
  auto events = refused::events(*r, {{"notes", "nte_9", "update", "prj_b", std::nullopt},
                                     {"canvas_nodes", "crd_1", "update", "prj_a", std::nullopt},
                                     {"user_settings", "[\"user-1\",\"k\"]", "update", std::nullopt, std::nullopt},
                                     {"notes", "nte_1", "update", "prj_a", std::nullopt},
                                     {"notes", "nte_1", "update", "prj_a", std::nullopt}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].project_id);
  EXPECT_EQ(events[0].text, "Couldn't save a change. It's back as it was.");
  EXPECT_EQ(events[1].project_id, "prj_a");
  EXPECT_EQ(events[1].ids, (std::vector<std::string>{"crd_1", "nte_1"}));
  EXPECT_EQ(events[2].project_id, "prj_b");
  EXPECT_EQ(events[2].ids, std::vector<std::string>{"nte_9"});
}

}  // namespace
