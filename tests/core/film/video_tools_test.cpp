// The video tools through the dispatcher: the scene cast, the video list, the video composer
// draft and the video prompt card, on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "core/api/videos.hpp"
#include "core/canvas/summary.hpp"
#include "core/repo/projects.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"
#include "tests/core/film/tools_fixture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace json = boost::json;
namespace caps = quorvella_gen::capabilities;
using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;
using quorvella_gen::models::RefKind;
using quorvella_test::at;

// Anna has two variants, and only Young has a locked picture; Older, Ben and Lamp have none. The
// tests lean on this split: locked assets can be attached as pictures, the others are reported as
// not locked or refused.
class VideoTools : public quorvella_test::FilmTools {
 protected:
  VideoTools() {
    anna = folder(f.id, "asset", "Anna", f.characters, 0, at(1));
    young = folder(f.id, "variant", "Young", anna, 0, at(2));
    older = folder(f.id, "variant", "Older", anna, 1, at(3));
    ben = folder(f.id, "asset", "Ben", f.characters, 0, at(4));
    lamp = folder(f.id, "asset", "Lamp", f.props, 0, at(5));
    young_pic = image(f.id, run(f.id, young), young);
    lock(young, young_pic);
    // Drops the events of the setup, so a test that checks events sees only those of its own
    // calls.
    events();
  }

  // For calls that must succeed with JSON: a refusal throws and ends the test with the tool's own
  // error text.
  json::value value(const std::string& tool, const json::value& args, const std::optional<std::string>& id = {}) {
    auto out = call(tool, args, id);
    if (!out) throw std::runtime_error(out.error().to_string());
    EXPECT_EQ(out.value().at("kind"), "json");
    return out.value().at("value");
  }
  // Gives back a refusal's text instead of throwing, so a test compares refusals and plain text
  // answers in the same way.
  std::string text(const std::string& tool, const json::value& args, const std::optional<std::string>& id = {}) {
    auto out = call(tool, args, id);
    if (!out) return out.error().to_string();
    EXPECT_EQ(out.value().at("kind"), "text");
    return std::string(out.value().at("text").as_string());
  }
  // A run of the folder made with these settings.
  std::string made(const std::string& folder_id, const GenSettings& s, const std::string& created = at(1),
                   const std::string& media = "image") {
    // The run is inserted first and then updated, because the settings, prompt and media are set
    // directly in its row.
    const std::string id = run(f.id, folder_id, "done", created);
    const std::string settings = json::serialize(quorvella_gen::models::to_json(s));
    sql(fmt::format("UPDATE runs SET settings_json = '{}', prompt = '{}', media = '{}' WHERE id = '{}'", settings,
                    s.prompt, media, id));
    return id;
  }
  void brief(const std::string& text) {
    // The brief is a file, not a row: it is written where the project's context_path points, and
    // the folder may not exist yet.
    const auto film = quorvella_core::repo::projects::get_project(db(), f.id).value();
    std::filesystem::create_directories(std::filesystem::path(film.context_path).parent_path());
    quorvella_test::write_file(film.context_path, text);
  }
  // `when` sets liked_at and so the order of likes, whatever order the images were made in.
  void liked(const std::string& image_id, int when) {
    sql(fmt::format("UPDATE images SET liked = 1, liked_at = '{}' WHERE id = '{}'", at(when), image_id));
  }

  std::string anna, young, older, ben, lamp, young_pic;
};

// Each source of scene material names a different asset, so found_in shows which source was
// matched: the brief gives Anna, the run's prompt and reference give Ben, and the scene's title
// gives Lamp, reported as "canvas".
TEST_F(VideoTools, TheSceneCastIsWhatTheScenesMaterialNames) {
  sql(fmt::format("UPDATE scenes SET title = 'The lamp flickers' WHERE id = '{}'", f.s01));
  const std::string s02 = folder(f.id, "scene", "S02", std::nullopt, 2);
  GenSettings s;
  // "lampshade" must not count as Lamp: the expected entry for Lamp lists only "canvas", not
  // "prompts".
  s.prompt = "Ben under a lampshade";
  s.model_id = "m";
  s.aspect = "16:9";
  s.count = 1;
  s.references = {Ref::make("var:" + ben, RefKind::plain)};
  made(f.s01, s);
  // Only paragraphs that name the scene count, in either case: "s01" brings in Anna. The Lamp
  // paragraph names no scene, so Lamp gets no "brief". The S02 paragraph names no asset, which
  // leaves that scene's cast empty.
  brief("Anna grows up in s01.\n\nThe Lamp is old, but not here.\n\nS02: nobody.");
  // The latest like of all, yet it must not show up in more_angles, because this image is already
  // listed as the locked picture.
  liked(young_pic, 9);
  std::vector<std::string> angles;
  // Five liked images, spread over Anna's own folder and the Older variant, with likes at 8, 7, 6,
  // 5 and 4. The answer holds the three latest, angles 0 to 2, so this checks the cap, the order
  // and that both folders are searched.
  for (int i = 0; i < 5; ++i) {
    angles.push_back(image(f.id, run(f.id, older), i % 2 ? older : anna));
    liked(angles.back(), 8 - i);
  }

  const json::value cast = value("scene_cast", js(R"({"scene": "S01"})"));
  // The shots must equal what the canvas summary reports for the same scene; a summary without the
  // key stands for null.
  json::value shots = nullptr;
  const auto summary = quorvella_core::canvas::summary::summary(db(), f.id, std::string("S01")).value();
  if (const auto* found = summary.as_object().if_contains("shots")) shots = *found;
  const json::value want = js(fmt::format(R"({{
    "cast": [
      {{"found_in": ["brief"], "kind": "Characters", "more_angles": ["img:{a0}", "img:{a1}", "img:{a2}"],
        "name": "Anna", "not_locked": ["@Anna\u00b7Older"],
        "pictures": [{{"locked_image_id": "{pic}", "ref": "@Anna\u00b7Young", "source": "var:{young}"}}]}},
      {{"found_in": ["prompts", "references"], "kind": "Characters", "more_angles": [], "name": "Ben",
        "not_locked": ["@Ben"], "pictures": []}},
      {{"found_in": ["canvas"], "kind": "Props", "more_angles": [], "name": "Lamp", "not_locked": ["@Lamp"],
        "pictures": []}}],
    "scene": "S01", "scene_id": "{s01}", "title": "The lamp flickers"}})",
                                          fmt::arg("a0", angles[0]), fmt::arg("a1", angles[1]),
                                          fmt::arg("a2", angles[2]), fmt::arg("pic", young_pic),
                                          fmt::arg("young", young), fmt::arg("s01", f.s01)));
  // Compared key by key, so a failure names the key; shots and note are checked on their own
  // below.
  for (const char* key : {"cast", "scene", "scene_id", "title"}) EXPECT_EQ(cast.at(key), want.at(key)) << key;
  EXPECT_EQ(cast.at("shots"), shots);
  // The length in bytes pins the whole note without repeating it here, so a change to its wording
  // has to change this number.
  EXPECT_EQ(cast.at("note").as_string().size(), 331u);
  EXPECT_TRUE(cast.at("note").as_string().starts_with("Attach every character in the shot"));

  // A scene whose material names nobody; a folder that isn't a scene.
  EXPECT_EQ(value("scene_cast", js(fmt::format(R"({{"scene": "{}"}})", s02))).at("cast"), json::array());
  // The id is found, but it belongs to an asset, so the refusal names the folder instead of saying
  // nothing was found.
  EXPECT_EQ(text("scene_cast", js(fmt::format(R"({{"scene": "{}"}})", anna))),
            "rejected: Anna isn't a scene; videos are made for scenes");
  // A blank scene is refused even with a good scene_code beside it: the second key is no fallback
  // for a blank first one. Given alone, scene_code does work, as the list test shows.
  EXPECT_EQ(text("scene_cast", js(R"({"scene": " ", "scene_code": "S01"})")),
            "rejected: pass scene (its code, like S01)");
  for (const std::string& e : events()) EXPECT_EQ(e, "assistant_activity") << "a read tool sends nothing else";
}

TEST_F(VideoTools, TheVideoListShowsEachTakeWithItsMarksAndNotes) {
  GenSettings plain;
  plain.prompt = "no video part";
  plain.model_id = "m";
  plain.aspect = "16:9";
  plain.count = 1;
  // A run whose settings have no video part still gets a full entry: duration 0, sound false,
  // start, end and resolution null. Being failed, it has no video either, and its status_note
  // becomes the entry's note.
  const std::string failed = made(f.s01, plain, at(2), "video");
  sql(fmt::format("UPDATE runs SET status = 'failed', status_note = 'boom' WHERE id = '{}'", failed));
  GenSettings asked = plain;
  asked.prompt = "Anna runs";
  asked.resolution = "720p";
  asked.references = {Ref::make("var:" + anna, RefKind::plain)};
  // In order: start frame, no end frame, 4 seconds, with sound.
  asked.video = quorvella_gen::models::VideoSettings{Ref::make("img:" + young_pic, RefKind::plain), std::nullopt, 4,
                                                     true};
  const std::string take = made(f.s01, asked, at(3), "video");
  const std::string v = video(f.id, take, f.s01);
  // 4000 ms at 24/1 gives the 96 frames and 4.0 seconds expected below.
  sql(fmt::format("UPDATE videos SET duration_ms = 4000, fps_num = 24, fps_den = 1, w = 1280, h = 720, liked = 1, "
                  "has_audio = 1 WHERE id = '{}'",
                  v));
  // Both ends of a mark belong to it: 0 to 23 is 24 frames, so 1.0 second. The next mark, 30 to
  // 40, is 11 frames, 11/24 = 0.458, shown as 0.5; its ends read 01:06 (24 + 6) and 01:16 (24 +
  // 16).
  const std::string mark = video_mark(v, 0, 23, at(1));
  video_mark(v, 30, 40, at(2));
  // Tied to a mark, so it must appear under that mark and not in the video's own list of notes.
  video_note(v, mark, 5, std::nullopt, "Ada", "", at(1));
  // Frame 1464 is 61 seconds, which reads 1:01:00. It lies past the 96 frames of the clip, and the
  // list shows it as stored.
  const std::string top = video_note(v, std::nullopt, 61 * 24, std::nullopt, "Bo", "", at(2));
  video_note(v, std::nullopt, 61 * 24, top, "Cy", "", at(3));

  // Runs come newest first: the take made at 3 stands before the failed run made at 2.
  const json::value listed = value("list_videos", js(R"({"scene_code": "S01"})"));
  const std::string seq = q(fmt::format("SELECT seq FROM videos WHERE id = '{}'", v));
  // The second mark's id wasn't kept above, so it is looked up by its first frame.
  const std::string mark2 = q(fmt::format("SELECT id FROM video_marks WHERE video_id = '{}' AND in_frame = 30", v));
  const json::value want = js(fmt::format(R"({{"scene": "S01", "videos": [
    {{"aspect": "16:9", "batch_id": null, "created_at": "{t3}", "duration": 4, "end": null, "model_id": "m",
      "note": null, "prompt": "Anna runs", "references": ["var:{anna}"], "resolution": "720p", "run_id": "{take}",
      "sound": true, "start": "img:{pic}", "status": "done",
      "video": {{"frames": 96, "has_audio": true, "liked": true, "seconds": 4.0, "size": "1280\u00d7720", "v": {seq},
        "video_id": "{v}",
        "marks": [
          {{"from": "00:00", "mark": "Mark 1", "mark_id": "{mark}", "seconds": 1.0, "to": "00:23",
            "notes": [{{"at": "00:05", "author": "Ada", "done": false, "reply": false, "text": "{n1}"}}]}},
          {{"from": "01:06", "mark": "Mark 2", "mark_id": "{mark2}", "seconds": 0.5, "to": "01:16", "notes": []}}],
        "notes": [
          {{"at": "1:01:00", "author": "Bo", "done": false, "reply": false, "text": "{n2}"}},
          {{"at": "1:01:00", "author": "Cy", "done": false, "reply": true, "text": "{n3}"}}]}}}},
    {{"aspect": "16:9", "batch_id": null, "created_at": "{t2}", "duration": 0, "end": null, "model_id": "m",
      "note": "boom", "prompt": "no video part", "references": [], "resolution": null, "run_id": "{failed}",
      "sound": false, "start": null, "status": "failed", "video": null}}]}})",
                                          fmt::arg("t3", at(3)), fmt::arg("t2", at(2)), fmt::arg("anna", anna),
                                          fmt::arg("take", take), fmt::arg("pic", young_pic), fmt::arg("seq", seq),
                                          fmt::arg("v", v), fmt::arg("mark", mark), fmt::arg("mark2", mark2),
                                          fmt::arg("failed", failed),
                                          fmt::arg("n1", q("SELECT text FROM video_notes WHERE author = 'Ada'")),
                                          fmt::arg("n2", q("SELECT text FROM video_notes WHERE author = 'Bo'")),
                                          fmt::arg("n3", q("SELECT text FROM video_notes WHERE author = 'Cy'"))));
  // Compares the whole answer: an extra or missing key fails, the order of keys in an object
  // doesn't matter, and the order of runs, marks and notes does.
  EXPECT_EQ(listed, want) << listed;

  struct Case {
    const char* args;
    std::size_t runs;
  };
  // Only the JSON value true turns the filter on. "yes" and 1 are ignored, not refused, so both
  // runs come back; with true, the failed run drops out because it has no liked video.
  for (const Case& c : std::vector<Case>{{R"({"scene": "S01", "liked_only": true})", 1},
                                         {R"({"scene": "S01", "liked_only": "yes"})", 2},
                                         {R"({"scene": "S01", "liked_only": 1})", 2}}) {
    EXPECT_EQ(value("list_videos", js(c.args)).at("videos").as_array().size(), c.runs) << c.args;
  }

  // A rate the probe didn't know: denominator 0 counts as 1, numerator 0 as one frame.
  sql(fmt::format("UPDATE videos SET fps_den = 0 WHERE id = '{}'", v));
  const json::value unknown_den = value("list_videos", js(R"({"scene": "S01"})")).at("videos").at(0).at("video");
  EXPECT_EQ(unknown_den.at("frames"), 96);
  EXPECT_EQ(unknown_den.at("marks").at(0).at("seconds"), 1.0);
  // With numerator 0 the clip counts as one frame, and a mark's length is worked out at one frame
  // per second: 24 marked frames give 24.0 seconds.
  sql(fmt::format("UPDATE videos SET fps_num = 0, fps_den = 1 WHERE id = '{}'", v));
  const json::value no_num = value("list_videos", js(R"({"scene": "S01"})")).at("videos").at(0).at("video");
  EXPECT_EQ(no_num.at("frames"), 1);
  EXPECT_EQ(no_num.at("marks").at(0).at("seconds"), 24.0);
  EXPECT_EQ(text("list_videos", js("{}")), "rejected: pass scene (its code, like S01)");
}

// Adds short calls for the draft tools. `extra` is spliced in after the revision, so it has to be
// empty or begin with a comma. The revision is raw JSON text, which lets a test send 3.0 or a
// quoted "2" where a plain integer belongs.
class VideoDraft : public VideoTools {
 protected:
  // For writes that should be refused: it returns the error text. A write that is accepted answers
  // with a value, and `stored` reads that.
  std::string revise(const std::string& extra, const std::string& revision = "0") {
    return text("set_video_draft", js(fmt::format(R"({{"revision": {}{}}})", revision, extra)));
  }
  json::value draft() { return value("get_video_draft", json::object()); }
  // For writes that must be accepted: a refusal throws, so a later step can't run on a draft that
  // was never written.
  json::value stored(const std::string& extra, const std::string& revision = "0") {
    auto out = call("set_video_draft", js(fmt::format(R"({{"revision": {}{}}})", revision, extra)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return out.value().at("value");
  }
};

// Each accepted write raises the revision by one and must name the one before it, so the numbers
// passed below run 0, 1, 2 up to 6. A step added or taken out in the middle shifts each number
// after it.
TEST_F(VideoDraft, ADraftIsReadAndWrittenOverTheRevisionRead) {
  const GenSettings defaults = quorvella_core::api::default_video_settings();
  const auto row = caps::model(defaults.model_id).value();
  json::value first = draft();
  EXPECT_EQ(first.at("revision"), 0);
  EXPECT_EQ(first.at("settings"), quorvella_gen::models::to_json(defaults));
  // The draft's own resolution field is the one in effect: the settings' value if there is one,
  // otherwise the model's default.
  EXPECT_EQ(first.at("resolution"), json::value(defaults.resolution.value_or(row.default_resolution)));
  EXPECT_EQ(first.at("note"),
            "One draft per film; Generate in a scene's Video tab makes it there. @imgN in the prompt is the Nth "
            "reference.");
  events();

  // A model that takes a start frame and references, and another one.
  const auto models = caps::video_models();
  // Picked by what the models can do, not by id, so a change in the catalogue doesn't break the
  // test as long as one model takes both a start frame and references.
  const auto takes = std::find_if(models.begin(), models.end(),
                                  [](const caps::ModelRow& m) { return m.video && m.video->start && m.max_references; });
  ASSERT_NE(takes, models.end());
  const caps::ModelRow& vm = *takes;
  // The second row if the match is the first, otherwise the first row; either way it is a
  // different model.
  const caps::ModelRow& other = models[takes == models.begin() ? 1 : 0];
  // The three references are one variant: by @name, by id, and by @name in lower case with spaces
  // around it and the dot. They must merge into a single entry stored as var: plus the id.
  json::value written = stored(fmt::format(
      R"(, "prompt": "@img1 waves", "references": ["@Anna\u00b7Young", "var:{}", " @anna \u00b7 young "],
           "start": "img:{}", "model_id": "{}", "aspect": "{}", "duration": {}, "sound": false)",
      young, young_pic, vm.id, vm.aspects.front(), vm.video->default_duration));
  EXPECT_EQ(written.at("ok"), true);
  EXPECT_EQ(written.at("revision"), 1);
  // Reading sends only the activity event; a write that is stored adds generator_changed after it.
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "generator_changed"}));
  auto refs = written.at("settings").at("references").as_array();
  ASSERT_EQ(refs.size(), 1u) << "one reference given three ways";
  EXPECT_EQ(refs[0].at("source"), json::value("var:" + young));

  // Only the sound changes; a stale revision and a float are refused and send nothing.
  json::value sound = stored(R"(, "sound": true)", "1");
  // Fields not passed keep their stored values, here the prompt, the references and the start
  // frame.
  EXPECT_EQ(sound.at("settings").at("prompt"), "@img1 waves");
  EXPECT_EQ(sound.at("settings").at("references"), written.at("settings").at("references"));
  EXPECT_EQ(sound.at("settings").at("video").at("start"), written.at("settings").at("video").at("start"));
  EXPECT_EQ(sound.at("settings").at("video").at("sound"), true);
  // Clears the queue, so that the count after the loop covers only the refused calls.
  events();
  // The draft stands at revision 2. The first case is stale; the next two aren't integers, and the
  // quoted "2" is refused though its number is right. The last two pass the revision check and
  // fail on their content.
  for (const auto& [extra, revision, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"(, "prompt": "lost")", "1",
            "rejected: the video composer changed since revision 1 (now 2); re-read it with get_video_draft before "
            "writing"},
           {R"(, "prompt": "lost")", "3.0", "rejected: pass the revision you read with get_video_draft"},
           {R"(, "prompt": "lost")", "\"2\"", "rejected: pass the revision you read with get_video_draft"},
           {R"(, "references": ["@Zed"])", "2",
            "rejected: No asset called @Zed; scene_cast and list_assets show each one's @name"},
           {R"(, "model_id": "nano-banana-2")", "2",
            fmt::format("rejected: Nano Banana 2 makes pictures; video models: {}", [] {
              // The refusal lists the id of each video model in catalogue order, so the expected
              // text is built from the catalogue too.
              std::vector<std::string> ids;
              for (const auto& m : caps::video_models()) ids.push_back(m.id);
              return fmt::format("{}", fmt::join(ids, ", "));
            }())},
       }) {
    EXPECT_EQ(revise(extra, revision), error) << extra << " at " << revision;
  }
  // One activity event for each of the five refused calls, and no generator_changed.
  EXPECT_EQ(events(), (std::vector<std::string>(5, "assistant_activity")));
  EXPECT_EQ(draft().at("revision"), 2);
  EXPECT_EQ(draft().at("settings").at("prompt"), "@img1 waves");

  // An empty start clears it, null references keep them, [] empties them, a blank prompt stores.
  json::value cleared = stored(R"(, "start": "", "references": null, "prompt": "  ")", "2");
  // Null and empty differ by field: "" for start clears it, while null for references leaves the
  // stored one in place. Removing references takes an explicit [], as the next write does.
  EXPECT_EQ(cleared.at("settings").at("video").at("start"), nullptr);
  EXPECT_EQ(cleared.at("settings").at("references").as_array().size(), 1u);
  EXPECT_EQ(stored(R"(, "references": [])", "3").at("settings").at("references"), json::array());

  // Another model without a resolution clears it; with one it keeps the one given.
  stored(fmt::format(R"(, "resolution": "{}")", vm.resolutions.back()), "4");
  // The aspect and duration are passed along with the model, taken from its own row, so that the
  // values left from the old model can't be the cause of a refusal.
  json::value moved = stored(fmt::format(R"(, "model_id": "{}", "aspect": "{}", "duration": {})", other.id,
                                         other.aspects.front(), other.video ? other.video->default_duration : 5),
                             "5");
  // True for either form of "no resolution": the key is absent, or it is there and null.
  EXPECT_FALSE(moved.at("settings").as_object().contains("resolution") &&
               !moved.at("settings").at("resolution").is_null());
  // With none stored, the resolution in effect falls back to the new model's default.
  EXPECT_EQ(draft().at("resolution"), json::value(other.default_resolution));
  stored(fmt::format(R"(, "model_id": "{}", "aspect": "{}", "duration": {}, "resolution": "{}")", vm.id,
                     vm.aspects.front(), vm.video->default_duration, vm.resolutions.front()),
         "6");
  EXPECT_EQ(draft().at("resolution"), json::value(vm.resolutions.front()));
}

// Checks run before anything is written: a refused proposal leaves no card, and an accepted one
// writes a card but never touches the draft.
TEST_F(VideoDraft, AProposalIsCheckedWholeBeforeItsCardIsWritten) {
  const std::string mia = folder(f.id, "asset", "Mia", f.characters, 0, at(6));
  lock(mia, image(f.id, run(f.id, mia), mia));
  // Puts a reference in the draft, at revision 1, so the test can show later that a proposal
  // neither borrows it nor changes it.
  stored(fmt::format(R"(, "references": ["var:{}"])", young));

  const std::string shown =
      "Shown to the operator as a video prompt card for S01. Its one button, Use, opens S01's Video tab with this in "
      "the composer; they press Generate there. End your turn.";
  struct Case {
    std::string args;
    std::string answer;
  };
  // An @name in the prompt must have its picture in references, so "@Ben waves" is refused. A
  // plain "Ben waves" gets past that check, and that case fails only because Older has no locked
  // image.
  for (const Case& c : std::vector<Case>{
           {R"({"scene_code": "S01"})", "rejected: pass prompt"},
           {R"({"prompt": "x"})", "rejected: pass scene (its code, like S01)"},
           {R"({"scene_code": "S01", "prompt": "@Ben waves"})",
            fmt::format("rejected: The prompt says @Ben, but its picture isn't in `references`: add var:{} (or "
                        "\"@Ben\")",
                        ben)},
           {R"({"scene_code": "S01", "prompt": "Ben waves", "references": ["@Anna\u00b7Older"]})",
            "rejected: @Anna\u00b7Older has no locked image yet. Lock one in its tab."},
           {R"({"scene_code": "S01", "prompt": "x", "model_id": "nano-banana-2"})", "rejected: "},
           {R"({"scene_code": "S01", "prompt": "x", "start": "@Nobody"})",
            "rejected: No asset called @Nobody; scene_cast and list_assets show each one's @name"},
       }) {
    const std::string answer = text("propose_video_prompt", js(c.args));
    // Compares the beginning only, so the picture model's case just has to be refused, whatever
    // reason follows.
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.args << ": " << answer;
  }
  EXPECT_TRUE(cards().empty()) << "a refused proposal writes no card";

  // The plain "anna" in lower case also names Anna, but her picture is attached, so the answer
  // carries no heads-up.
  const std::string args = R"({"scene": "S01", "prompt": "@Anna\u00b7Young meets anna", "references":
      ["@Anna\u00b7Young"], "note": {"why": "test"}})";
  EXPECT_EQ(text("propose_video_prompt", js(args), "call-1"), shown);
  // The same call id again gives the same answer without a second card, so a retried call is
  // harmless.
  EXPECT_EQ(text("propose_video_prompt", js(args), "call-1"), shown);
  ASSERT_EQ(cards().size(), 1u) << "a repeated call id writes one card";
  const json::value card = cards()[0];
  EXPECT_EQ(card.at("kind"), "video_prompt");
  EXPECT_EQ(card.at("scene_code"), "S01");
  EXPECT_EQ(card.at("scene_id"), json::value(f.s01));
  // The note is carried over as the JSON it came as: an object here, the number 1 in the second
  // card.
  EXPECT_EQ(card.at("note"), js(R"({"why": "test"})"));
  EXPECT_EQ(card.at("settings").at("references").at(0).at("label"), "Anna\u00b7Young");
  // The estimate may be null as well as a number, so the test doesn't depend on the model having a
  // known price.
  EXPECT_TRUE(card.at("est_cost_usd").is_number() || card.at("est_cost_usd").is_null());

  // Without references the proposal carries none, whatever the draft holds; names whose pictures
  // aren't attached are told, in the film's asset order.
  EXPECT_EQ(text("propose_video_prompt", js(R"({"scene": "S01", "prompt": "Mia hugs Anna", "note": 1})")),
            shown + " Heads-up: the prompt names Anna (@Anna\u00b7Young); Mia (@Mia) without a picture attached; their "
                    "faces will drift. Propose again with them in `references` unless that's on purpose.");
  // This proposal came without a call id, so it adds a card of its own. Its heads-up names Anna
  // before Mia though the prompt has Mia first, because the order is that of the film's assets.
  ASSERT_EQ(cards().size(), 2u);
  EXPECT_EQ(cards()[1].at("settings").at("references"), json::array());
  EXPECT_EQ(cards()[1].at("note"), 1);
  EXPECT_EQ(draft().at("revision"), 1) << "a proposal leaves the draft alone";
  EXPECT_EQ(draft().at("settings").at("references").as_array().size(), 1u);
}

}  // namespace
