/*
 * Pins the JSON form of the stored records, both as written and as read. The writing tests compare
 * whole texts, so a renamed, reordered or dropped key fails them. The reading tests run tables of
 * ReadCase through check, which parses the text, decodes it as the record type and compares either
 * success or the exact error message. Records may arrive as objects or as arrays in field order,
 * and both forms are covered.
 */
#include "core/models/records.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "gen/models/settings_json.hpp"

namespace {

namespace json = quorvella_base::json;
using namespace quorvella_core::models;

const char* stamp = "2024-05-01T10:00:00.000000000Z";

// The author id is left empty here; a test that needs one sets it on its own copy.
VideoMark mark() { return {"mark_1", "vid_1", 0, 24, "Ann", std::nullopt, stamp}; }

TEST(RecordJson, ProjectAndImageWriteEveryFieldInOrder) {
  Project p{"prj_1", "Night Shift", "night-shift", "/films/night-shift", "/films/night-shift/context.md", 0, stamp};
  EXPECT_EQ(json::write(to_json(p)),
            R"({"id":"prj_1","name":"Night Shift","slug":"night-shift","dir":"/films/night-shift",)"
            R"("context_path":"/films/night-shift/context.md","context_version":0,)"
            R"("created_at":"2024-05-01T10:00:00.000000000Z"})");

  // The two optionals cover both outcomes: liked_at is written as its text, and the empty scene_id
  // as null rather than being left out.
  Image i{"img_1", "run_1", 2, "/m/a.png", "/m/a.thumb.webp", 1024, 768, true, stamp, std::nullopt, stamp};
  EXPECT_EQ(json::write(to_json(i)),
            R"({"id":"img_1","run_id":"run_1","idx":2,"path":"/m/a.png","thumb_path":"/m/a.thumb.webp","w":1024,)"
            R"("h":768,"liked":true,"liked_at":"2024-05-01T10:00:00.000000000Z","scene_id":null,)"
            R"("created_at":"2024-05-01T10:00:00.000000000Z"})");
}

TEST(RecordJson, SceneWithAndWithoutAssignee) {
  Scene s{"scn_1", "prj_1", "S01", "Opening", "scene", 1, std::nullopt, std::nullopt, 3, stamp, stamp, std::nullopt};
  // Stops just before the last key, so both halves of the test share it and differ in the assignee
  // alone.
  const std::string head =
      R"({"id":"scn_1","project_id":"prj_1","code":"S01","title":"Opening","kind":"scene","position":1,)"
      R"("parent_id":null,"locked_image_id":null,"image_count":3,"created_at":"2024-05-01T10:00:00.000000000Z",)"
      R"("updated_at":"2024-05-01T10:00:00.000000000Z",)";
  EXPECT_EQ(json::write(to_json(s)), head + R"("assignee":null})");

  // An empty name stays an empty string, while a missing photo becomes null; the two must not be
  // merged.
  s.assignee = Assignee{"u1", "", std::nullopt, true};
  EXPECT_EQ(json::write(to_json(s)), head + R"("assignee":{"user_id":"u1","name":"","photo_url":null,"you":true}})");
}

TEST(RecordJson, VideoWritesItsMarksAsAnArray) {
  Video v{"vid_1", "run_1", "prj_1", "scn_1", 4, "/m/v.mp4", std::nullopt, std::nullopt, 1280, 720, 5000, 24000,
          1001, false, "", false, 123456, false, std::nullopt, stamp, {}, 0};
  const std::string head =
      R"({"id":"vid_1","run_id":"run_1","project_id":"prj_1","scene_id":"scn_1","seq":4,"path":"/m/v.mp4",)"
      R"("poster_path":null,"strip_path":null,"w":1280,"h":720,"duration_ms":5000,"fps_num":24000,"fps_den":1001,)"
      R"("has_audio":false,"codec":"","playable":false,"bytes":123456,"liked":false,"liked_at":null,)"
      R"("created_at":"2024-05-01T10:00:00.000000000Z",)";
  EXPECT_EQ(json::write(to_json(v)), head + R"("marks":[],"note_count":0})");

  v.marks = {mark()};
  // Set apart from the marks on purpose: one mark with a count of 2 shows that the writer puts out
  // the stored number and doesn't count the array.
  v.note_count = 2;
  EXPECT_EQ(json::write(to_json(v)),
            head + R"("marks":[{"id":"mark_1","video_id":"vid_1","in_frame":0,"out_frame":24,"author":"Ann",)"
                   R"("author_id":null,"created_at":"2024-05-01T10:00:00.000000000Z"}],"note_count":2})");
}

TEST(RecordJson, RunWritesSettingsStatusAndNullEstimate) {
  // The type is spelled in full because a TEST body is a member of a class derived from
  // testing::Test, whose own Run would be found first.
  quorvella_core::models::Run r;
  r.id = "run_1";
  r.project_id = "prj_1";
  r.model_id = "m";
  r.prompt = "a cat";
  r.settings.prompt = "a cat";
  r.settings.model_id = "m";
  // A status is written as a lower-case word with underscores, here collect_failed, not as its
  // number in the enum.
  r.status = RunStatus::CollectFailed;
  r.origin = "user";
  r.source = "generated";
  r.created_at = r.updated_at = stamp;
  const std::string text = json::write(to_json(r));
  // The settings' text comes from their own writer, so this test fixes where they stand in the
  // record and stays unaffected when their fields change.
  const std::string settings = quorvella_gen::models::write(r.settings);
  EXPECT_EQ(text, R"({"id":"run_1","project_id":"prj_1","model_id":"m","prompt":"a cat","settings":)" + settings +
                      R"(,"status":"collect_failed","fal_request_id":null,"est_cost_usd":null,"auto_started":false,)"
                      R"("status_note":null,"error":null,"origin":"user","retry_of":null,"scene_id":null,)"
                      R"("source":"generated","added_from":null,"created_at":"2024-05-01T10:00:00.000000000Z",)"
                      R"("updated_at":"2024-05-01T10:00:00.000000000Z","images":[],"lost":false,"batch_id":null,)"
                      R"("frame_of_video_id":null,"frame_ms":null})");

  GeneratorState g{3, r.settings, stamp};
  EXPECT_EQ(json::write(to_json(g)),
            R"({"revision":3,"settings":)" + settings + R"(,"updated_at":"2024-05-01T10:00:00.000000000Z"})");
}

TEST(RecordJson, MarksAndNotesReadBackWhatTheyWrite) {
  VideoMark m = mark();
  m.author_id = "u1";
  // Filled by position, so a field added to the record shifts what follows; the three stamps at
  // the end are done_at, created_at and updated_at.
  VideoNote n{"vnote_1", "vid_1", "mark_1", 12, std::nullopt, "Too dark", "Ann", "u1", true, std::nullopt, stamp,
              stamp,     stamp};
  EXPECT_EQ(json::write(to_json(n)),
            R"({"id":"vnote_1","video_id":"vid_1","mark_id":"mark_1","frame":12,"parent_id":null,"text":"Too dark",)"
            R"("author":"Ann","author_id":"u1","mine":true,"photo_url":null,)"
            R"("done_at":"2024-05-01T10:00:00.000000000Z","created_at":"2024-05-01T10:00:00.000000000Z",)"
            R"("updated_at":"2024-05-01T10:00:00.000000000Z"})");

  auto mark_back = json::decode<VideoMark>(to_json(m));
  ASSERT_TRUE(mark_back);
  // Both sides are compared as written text, which covers each written field without needing
  // equality on the record.
  EXPECT_EQ(json::write(to_json(mark_back.value())), json::write(to_json(m)));
  auto note_back = json::decode<VideoNote>(to_json(n));
  ASSERT_TRUE(note_back);
  EXPECT_EQ(json::write(to_json(note_back.value())), json::write(to_json(n)));
}

// One row of a reading table: the label shown on failure, the JSON text, and the expected outcome.
struct ReadCase {
  const char* what;
  const char* text;
  const char* error;  // null: accepted
};

template <class T>
void check(const ReadCase& c, T* out = nullptr) {
  auto v = json::parse_strict(c.text);
  // The text itself must be valid JSON in every row, so that an expected error can come from
  // decoding the record and not from the parser.
  ASSERT_TRUE(v) << c.what;
  auto r = json::decode<T>(v.value());
  if (c.error == nullptr) {
    // A failed assertion leaves this helper before out is written; the caller then goes on with
    // the record it passed in unchanged.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    if (out) *out = r.value();
  } else {
    ASSERT_FALSE(r) << c.what;
    // The whole message is compared, so the wording, the quoted value and the field name are all
    // part of what callers can rely on.
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

TEST(RecordJson, MarkReading) {
  // Objects may carry unknown keys and omit the optional author_id, but an array must have exactly
  // seven elements, with null holding the place of an empty one. Integers are strict: 2.0 is
  // refused like 12.5, and 9223372036854775808 is 2^63, one more than an i64 holds.
  const ReadCase cases[] = {
      {"object with an extra key",
       R"({"foo":1,"id":"mark_1","video_id":"vid_1","in_frame":0,"out_frame":24,"author":"Ann","created_at":"t"})",
       nullptr},
      {"array of seven", R"(["mark_1","vid_1",0,24,"Ann",null,"t"])", nullptr},
      {"array of six", R"(["mark_1","vid_1",0,24,"Ann",null])",
       "invalid length 6, expected struct VideoMark with 7 elements"},
      {"array of eight", R"(["mark_1","vid_1",0,24,"Ann",null,"t",1])",
       "invalid length 8, expected struct VideoMark with 7 elements"},
      {"fraction", R"({"id":"m","video_id":"v","in_frame":12.5,"out_frame":24,"author":"A","created_at":"t"})",
       "invalid type: floating point `12.5`, expected i64 for `in_frame`"},
      {"2.0 is a fraction too", R"({"id":"m","video_id":"v","in_frame":2.0,"out_frame":24,"author":"A","created_at":"t"})",
       "invalid type: floating point `2.0`, expected i64 for `in_frame`"},
      {"past i64", R"({"id":"m","video_id":"v","in_frame":9223372036854775808,"out_frame":1,"author":"A","created_at":"t"})",
       "invalid value: integer `9223372036854775808`, expected i64 for `in_frame`"},
      {"missing key", R"({"id":"m","video_id":"v","in_frame":0,"out_frame":24,"created_at":"t"})",
       "missing field `author`"},
      {"wrong type", R"({"id":"m","video_id":7,"in_frame":0,"out_frame":24,"author":"A","created_at":"t"})",
       "invalid type: integer `7`, expected a string for `video_id`"},
      {"not a record", R"("mark_1")", "invalid type: string \"mark_1\", expected struct VideoMark"},
  };
  for (const ReadCase& c : cases) check<VideoMark>(c);

  VideoMark m;
  // Picks the first row by index, so that row must stay first: it has no author_id, and its
  // out_frame is 24.
  check<VideoMark>(cases[0], &m);
  EXPECT_EQ(m.out_frame, 24);
  EXPECT_EQ(m.author_id, std::nullopt);
}

TEST(RecordJson, NoteReading) {
  // The fields without their braces, so that each variant can append its own keys before the
  // object is closed.
  const char* base = R"("id":"n","video_id":"v","frame":3,"text":"x","author":"A","created_at":"t","updated_at":"u")";
  // In the format string a doubled brace stands for one literal brace, so three in a row are a
  // brace followed by the placeholder. These strings must outlive the table below, which keeps
  // pointers into them.
  const std::string without_mine = fmt::format("{{{}}}", base);
  const std::string mine_null = fmt::format(R"({{{},"mine":null}})", base);
  const std::string with_all = fmt::format(R"({{{},"mine":true,"mark_id":null,"parent_id":"n0","done_at":null}})", base);
  // A missing mine is accepted and reads as false, but an explicit null is refused, in the object
  // and in the array alike. The optional fields take null or absence without complaint.
  const ReadCase cases[] = {
      {"no mine", without_mine.c_str(), nullptr},
      {"mine null", mine_null.c_str(), "invalid type: null, expected a boolean for `mine`"},
      {"with all", with_all.c_str(), nullptr},
      {"array of thirteen", R"(["n","v",null,3,null,"x","A",null,false,null,null,"t","u"])", nullptr},
      {"array of twelve", R"(["n","v",null,3,null,"x","A",null,false,null,"t","u"])",
       "invalid length 12, expected struct VideoNote with 13 elements"},
      {"array needs mine", R"(["n","v",null,3,null,"x","A",null,null,null,null,"t","u"])",
       "invalid type: null, expected a boolean for `mine`"},
      {"missing updated_at", R"({"id":"n","video_id":"v","frame":3,"text":"x","author":"A","created_at":"t"})",
       "missing field `updated_at`"},
  };
  for (const ReadCase& c : cases) check<VideoNote>(c);

  VideoNote n;
  check<VideoNote>(cases[0], &n);
  EXPECT_FALSE(n.mine);
  EXPECT_EQ(n.mark_id, std::nullopt);
  // The same record is filled again, so mine turning from false to true shows that the new values
  // replace the old ones.
  check<VideoNote>(cases[2], &n);
  EXPECT_TRUE(n.mine);
  EXPECT_EQ(n.parent_id, "n0");
}

}  // namespace
