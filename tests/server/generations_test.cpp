// The generation service making its results: a press's runs, pictures and videos written into
// the film's history under the ids the program derives, the files in the film's media, the
// knobs that hold, fail or price a press, cancel and abandon, and a restart in the middle.

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/json.hpp"
#include "core/media/media.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "gen/press/press.hpp"
#include "server/drawing.hpp"
#include "server/server.hpp"
#include "tests/server/send.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

// The server draws its pictures' text through Pango, whose fontconfig patterns outlive the process's
// last reference to them. Weak: a binary with the documents' fixtures takes theirs, which has it too.
extern "C" [[gnu::weak]] const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace server_generations_test {
namespace {

using quorvella_server::Server;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace qjson = quorvella_base::json;
namespace press = quorvella_gen::press;

constexpr const char* owner_id = quorvella_test::film_owner_id;
constexpr const char* other_id = quorvella_test::film_other_id;

// The text stays beside the parsed body for failure messages; the body is null where the text
// isn't strict JSON.
struct Answer {
  int status = 0;
  json::value body;
  std::string text;
};

struct Generations : ::testing::Test {
  Answer ask(Server& s, const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& user = owner_id) {
    const std::string got = quorvella_test::send_as(rt, s, method, path, user, body);
    Answer a;
    a.status = std::stoi(got.substr(0, got.find(' ')));
    a.text = got.substr(got.find(' ') + 1);
    if (auto doc = qjson::parse_strict(a.text)) a.body = doc.value();
    return a;
  }

  // `over` is laid over the body's keys.
  static std::string picture_press(const std::string& intent, int count, const std::string& aspect,
                                   const std::string& resolution, const json::object& over = {}) {
    // Doubled braces are fmt's way to write one. The prompt holds &, < and >, which Pango reads as
    // markup, so the picture tests also cover a prompt that would break as markup if drawn as it
    // stands.
    json::object body = qjson::parse_strict(fmt::format(
        R"({{"intent_id":"{}","project_id":"prj_a","scene_id":"scn_1","settings":{{"prompt":"A lighthouse & a <storm>",)"
        R"("model_id":"m1","aspect":"{}","count":{},"references":[],"resolution":"{}"}},"refs":[],)"
        R"("expected_cost_usd":0.3,"accept_unknown_price":false,"retry_of":null,"origin":"user",)"
        R"("tool_use_id":null,"conversation_id":null}})",
        intent, aspect, count, resolution)).value().as_object();
    // Replaces whole top-level keys: laying over "settings" would drop the others inside it, while
    // a new expected_cost_usd leaves the rest alone.
    for (const auto& [k, v] : over) body[k] = v;
    return qjson::write(body);
  }
  static std::string video_press(const std::string& intent, int count, int seconds, bool sound = false) {
    // fmt writes a bool as true or false, which is what JSON wants. The cost is null with unknown
    // prices accepted, so a video press isn't held up by its price. The tool and chat ids are
    // there to be looked for in the rows.
    return fmt::format(
        R"({{"intent_id":"{}","project_id":"prj_a","scene_id":"scn_1","settings":{{"prompt":"Waves at dusk",)"
        R"("model_id":"v1","aspect":"16:9","count":{},"references":[],"resolution":"480p","video":)"
        R"({{"start":null,"end":null,"duration":{},"sound":{}}}}},"refs":[],"expected_cost_usd":null,)"
        R"("accept_unknown_price":true,"retry_of":null,"origin":"assistant","tool_use_id":"tool-1",)"
        R"("conversation_id":"chat-1"}})",
        intent, count, seconds, sound);
  }

  // The film's rows as a member pulls them: the last change of each (table, id).
  std::map<std::pair<std::string, std::string>, json::object> rows(Server& s) {
    auto pulled = ask(s, "GET", "/v1/pull?project=prj_a&since=0&limit=1000");
    EXPECT_EQ(pulled.status, 200) << pulled.text;
    std::map<std::pair<std::string, std::string>, json::object> out;
    // An empty map after a failed pull lets the callers' checks fail by name.
    if (pulled.status != 200) return out;
    for (const auto& c : pulled.body.at("changes").as_array()) {
      // The puller wrote none of these rows: the service did, even though it acted on this
      // member's press.
      EXPECT_FALSE(c.at("mine").as_bool());
      // A later change of the same row overwrites the earlier one, so a run that went from running
      // to done shows as done. This needs the changes oldest first.
      out[{std::string(c.at("entity").as_string()), std::string(c.at("entity_id").as_string())}] =
          c.at("row").as_object();
    }
    return out;
  }
  static std::vector<json::object> of(const std::map<std::pair<std::string, std::string>, json::object>& rows,
                                      const std::string& table) {
    // Copies the rows, so a loop may run over the result even when the map passed in was a
    // temporary that is already gone.
    std::vector<json::object> out;
    for (const auto& [key, row] : rows)
      if (key.first == table) out.push_back(row);
    return out;
  }
  static std::string text(const json::value& v, const char* key) {
    // A missing key, a JSON null and a value that isn't a string all read as "null". Tests can
    // compare an empty column with that word, but can't tell a null from an absent key.
    const auto* t = v.as_object().if_contains(key);
    return t && t->is_string() ? std::string(t->as_string()) : std::string("null");
  }

  // The bytes of a film file as a member brings them: view-urls, then the presigned GET.
  std::string fetched(Server& s, const std::string& hash, const std::string& user = owner_id) {
    auto viewed = ask(s, "POST", "/v1/blobs/view-urls",
                      R"({"items":[{"hash":")" + hash + R"(","size":"o"}],"project":"prj_a"})", user);
    // Refused, missing and failed fetches all come back as an empty string, so a test for an
    // outsider need only look for empty.
    if (viewed.status != 200) return {};
    const auto& item = viewed.body.at("items").as_array().at(0);
    if (!item.as_object().contains("url")) return {};
    namespace http = quorvella_gen::http;
    http::Client client(rt.executor(),
                        http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = s.ca_file().string()});
    http::Request r;
    r.method = "GET";
    r.url = text(item, "url");
    auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
    // The status is checked before the body is returned; otherwise an error's text would pass for
    // the file's bytes.
    return got && got.value().status == 200 ? got.value().body : std::string();
  }

  quorvella_core::runtime::Runtime rt{2};
};

// Each press is made to its end first, then the film is pulled once and every run, image row and
// file is held against its case.
TEST_F(Generations, APressMakesItsPicturesAtTheSettingsSizeUnderTheProgramsIds) {
  auto s = quorvella_test::start_film_server();
  ASSERT_TRUE(s);
  struct Case {
    std::string intent;
    int count;
    std::string aspect;
    std::string resolution;
    int w;
    int h;
  };
  // 16:9 at 1K has a long side of 1024, and 1024 x 9 / 16 = 576. With no resolution the long side
  // is 1024 too: 1024 x 2 / 3 = 682.67 is cut to 682. "auto" gives a square, here of 720.
  const std::vector<Case> cases = {
      {"7f0c2a9e-0000-4000-8000-00000000000a", 3, "16:9", "1K", 1024, 576},
      {"7f0c2a9e-0000-4000-8000-00000000000b", 1, "2:3", "", 682, 1024},
      {"7f0c2a9e-0000-4000-8000-00000000000c", 2, "auto", "720p", 720, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    auto taken = ask(*s, "POST", "/v1/generations", picture_press(c.intent, c.count, c.aspect, c.resolution));
    ASSERT_EQ(taken.status, 202) << taken.text;
    // Waits for the press to settle, for up to the time given, and answers with the state it is in
    // by then.
    ASSERT_EQ(s->press_state(c.intent, 60s), "done");
  }
  const auto film = rows(*s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // A picture press has one run for all its pictures, that of job 0. Job 0's intent is the
    // press's own, which is why other tests here take run_id of the plain intent.
    const std::string run = press::run_id(press::job_intent(c.intent, 0));
    ASSERT_TRUE(film.contains({"runs", run}));
    const json::object& r = film.at({"runs", run});
    EXPECT_EQ(text(r, "status"), "done");
    EXPECT_EQ(text(r, "intent_id"), c.intent);
    EXPECT_EQ(text(r, "scene_id"), "scn_1");
    EXPECT_EQ(text(r, "batch_id"), "null");  // one request made them all
    EXPECT_EQ(r.at("settings_json").at("count"), json::value(c.count));
    // No price has been set on the server, so the run carries the cost the press expected.
    EXPECT_DOUBLE_EQ(r.at("est_cost_usd").as_double(), 0.3);

    std::vector<json::object> images;
    for (const json::object& i : of(film, "images"))
      if (text(i, "run_id") == run) images.push_back(i);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(c.count));
    // A set of hashes: equal pictures would fall together and make it smaller than the list of
    // images.
    std::set<std::string> hashes;
    for (const json::object& i : images) {
      EXPECT_EQ(i.at("w"), json::value(c.w));
      EXPECT_EQ(i.at("h"), json::value(c.h));
      EXPECT_EQ(text(i, "ext"), "png");
      hashes.insert(text(i, "hash"));
      const std::string bytes = fetched(*s, text(i, "hash"));
      ASSERT_FALSE(bytes.empty());
      // libvips reads from this memory as the pixels are needed and doesn't copy it, so the bytes
      // have to live as long as the decoded image.
      vips::VImage decoded = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
      EXPECT_EQ(decoded.width(), c.w);
      EXPECT_EQ(decoded.height(), c.h);
      // Not blank: the gradient spans colours and the prompt is drawn in white over it.
      EXPECT_GT(decoded.deviate(), 10.0);
      EXPECT_EQ(decoded.max(), 255.0);
    }
    EXPECT_EQ(hashes.size(), images.size()) << "each picture of a press differs";
    auto answered = ask(*s, "GET", "/v1/generations/" + c.intent);
    EXPECT_EQ(text(answered.body, "status"), "done");
    EXPECT_EQ(answered.body.at("results").as_array().size(), static_cast<std::size_t>(c.count));
  }
  // Someone outside the film is refused the press and the files.
  EXPECT_EQ(ask(*s, "POST", "/v1/generations", picture_press("outsider", 1, "1:1", ""), other_id).status, 403);
  EXPECT_TRUE(fetched(*s, text(of(film, "images").at(0), "hash"), other_id).empty());
  // A press without settings is not made.
  EXPECT_EQ(ask(*s, "POST", "/v1/generations", R"({"intent_id":"bare","project_id":"prj_a"})").status, 422);
}

// A clip asked with sound has a tone as long as its pictures; one asked without has no track.
TEST_F(Generations, AVideoPressMakesOneClipOfTheAskedLengthPerVideoWithSoundAsAsked) {
  auto s = quorvella_test::start_film_server();
  ASSERT_TRUE(s);
  struct Case {
    std::string intent;
    int count;
    bool sound;
  };
  const std::vector<Case> cases{{"video-press", 2, false}, {"sound-press", 1, true}};
  // Both presses are sent before either is waited for, so the service has them at the same time.
  for (const Case& c : cases) ASSERT_EQ(ask(*s, "POST", "/v1/generations", video_press(c.intent, c.count, 2, c.sound)).status, 202);
  for (const Case& c : cases) ASSERT_EQ(s->press_state(c.intent, 120s), "done");
  const auto film = rows(*s);
  quorvella_test::TempDir dir;
  for (const Case& c : cases)
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(c.count); ++n) {
      SCOPED_TRACE(c.intent + " " + std::to_string(n));
      // Unlike pictures, each video of a press has a run of its own, numbered by n, with the batch
      // id tying them together.
      const std::string run = press::run_id(press::job_intent(c.intent, n));
      ASSERT_TRUE(film.contains({"runs", run}));
      const json::object& r = film.at({"runs", run});
      EXPECT_EQ(text(r, "status"), "done");
      EXPECT_EQ(text(r, "media"), "video");
      EXPECT_EQ(text(r, "origin"), "assistant");
      EXPECT_EQ(text(r, "batch_id"), press::batch_id(c.intent));
      // The press asked for 2, but each run's settings say 1, since that is what the run itself
      // made.
      EXPECT_EQ(r.at("settings_json").at("count"), json::value(1));
      // The tool call is noted on the first run alone, so that one call doesn't lead to several
      // runs.
      EXPECT_EQ(text(r, "tool_use_id"), n == 0 ? "tool-1" : "null");
      std::vector<json::object> videos;
      for (const json::object& v : of(film, "videos"))
        if (text(v, "run_id") == run) videos.push_back(v);
      ASSERT_EQ(videos.size(), 1u);
      const std::string bytes = fetched(*s, text(videos[0], "hash"));
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(videos[0].at("bytes").to_number<std::uint64_t>(), bytes.size());
      const auto path = dir.path() / fmt::format("{}-{}.mp4", c.intent, n);
      // The stream is a temporary, closed at the end of this statement. Without that, the probe
      // could read a file not yet fully written.
      std::ofstream(path, std::ios::binary) << bytes;
      auto probed = quorvella_core::media::probe(path);
      ASSERT_TRUE(probed) << probed.error().to_string();
      EXPECT_EQ(probed.value().codec, "avc1");
      EXPECT_NEAR(static_cast<double>(probed.value().duration_ms), 2000.0, 100.0);
      // 480 x 16 / 9 = 853.33, which becomes 852: the usual 4:2:0 video needs even sides, and 853
      // is odd.
      EXPECT_EQ(probed.value().w, 852u);
      EXPECT_EQ(probed.value().h, 480u);
      EXPECT_EQ(videos[0].at("w"), json::value(852));
      EXPECT_EQ(videos[0].at("duration_ms").to_number<std::int64_t>(), probed.value().duration_ms);
      // The row keeps the flag as the number 1 or 0, so comparing it with a JSON true or false
      // would fail.
      EXPECT_EQ(videos[0].at("has_audio"), json::value(c.sound ? 1 : 0));
      EXPECT_EQ(probed.value().has_audio, c.sound);
      // Prints a line with the codec's name for each audio track: one line "aac" shows a single
      // track, and no output at all shows there is none, not even a silent one.
      auto codec = quorvella_test::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", path.string()});
      EXPECT_EQ(codec.out, c.sound ? "aac\n" : "");
      if (!c.sound) continue;
      // Heard: the track decoded is two seconds of a tone, not of silence.
      auto pcm = quorvella_test::run({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:a", "-f", "s16le", "-ac",
                                      "1", "-ar", "48000", "-"});
      ASSERT_EQ(pcm.status, 0);
      // The sound was decoded to one channel of 16-bit samples, two bytes each.
      const std::size_t samples = pcm.out.size() / 2;
      // 2 s x 48,000 = 96,000 samples, give or take 2,400, as AAC works in whole blocks and can
      // add a little at the ends.
      EXPECT_NEAR(static_cast<double>(samples), 2.0 * 48000, 48000 * 0.05);
      double sum = 0;
      for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t v = 0;
        // Copied out because a string's bytes needn't be aligned for a 16-bit number.
        std::memcpy(&v, pcm.out.data() + 2 * i, 2);
        sum += static_cast<double>(v) * v;
      }
      // The root mean square of the samples. For a sine it is the peak divided by 1.414, so 3,000
      // asks for a peak of about 4,243 out of 32,767; silence gives 0. The max keeps an empty
      // track from dividing by zero.
      EXPECT_GT(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples, 1))), 3000.0);
    }
  // A sound that is neither on nor off isn't a press.
  json::object odd = qjson::parse_strict(video_press("odd-sound", 1, 1)).value().as_object();
  // Changed in the parsed press, as the helper's bool can't say null. The press must be refused
  // rather than made silent.
  odd["settings"].as_object()["video"].as_object()["sound"] = nullptr;
  EXPECT_EQ(ask(*s, "POST", "/v1/generations", qjson::write(odd)).status, 422);
}

// Frame n of a clip, as the program takes it out, against the still moved n steps to the right
// and not at all up or down; the mean difference of a channel, 0 to 255.
TEST_F(Generations, AClipSlidesItsPictureAcrossTheFrameOnly) {
  const quorvella_server::Size size{320, 180};
  // The still and the clip get the same text, size and last number, so the still is the picture
  // that the clip moves.
  auto png = quorvella_server::picture("Waves at dusk", size, 7);
  auto made = quorvella_server::clip("Waves at dusk", size, 1, 7);
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_TRUE(made) << made.error().message;
  quorvella_test::TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  std::ofstream(path, std::ios::binary) << made.value().bytes;
  auto probed = quorvella_core::media::probe(path);
  ASSERT_TRUE(probed) << probed.error().to_string();
  vips::VImage still = vips::VImage::new_from_buffer(png.value().data(), png.value().size(), "");
  std::size_t n = 0;
  // write_to_memory hands over memory allocated by GLib, which must go back through g_free, not
  // delete.
  std::unique_ptr<void, decltype(&g_free)> rgb(still.write_to_memory(&n), &g_free);
  // 320 x 180 x 3 = 172,800 bytes. This also settles that the still has no alpha; with a fourth
  // channel the indexing by 3 below would read the wrong bytes.
  ASSERT_EQ(n, std::size_t{320} * 180 * 3);
  const auto* want = static_cast<const std::uint8_t*>(rgb.get());
  const int frames = made.value().fps;
  // Frame 0 must be the still itself. The middle one is half a width away, where a clip that
  // doesn't move, or moves the other way at another speed, would stand out.
  for (int f : {0, frames / 2}) {
    SCOPED_TRACE(f);
    auto got = quorvella_core::media::frame(path, probed.value(), f);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got.value().width, 320u);
    ASSERT_EQ(got.value().height, 180u);
    // With 24 frames, frame 12 gives 12 x 320 / 24 = 160 pixels.
    const int shift = f * size.w / frames;
    double off = 0;
    for (int y = 0; y < size.h; ++y)
      for (int x = 0; x < size.w; ++x)
        for (int c = 0; c < 3; ++c) {
          // What leaves on the right comes in on the left. With a shift of 160, x = 200 shows the
          // still's column 40, and x = 0 shows column 160. Adding the width first keeps the
          // remainder from being negative.
          const int from = (x - shift + size.w) % size.w;
          // The program's frames have four bytes to a pixel and the still three, hence the two
          // strides; the fourth byte isn't compared.
          off += std::abs(int(got.value().pixels[(y * size.w + x) * 4 + c]) - int(want[(y * size.w + from) * 3 + c]));
        }
    // Not zero, because the video coding is lossy. An average of 6 out of 255 allows for that but
    // not for a picture in the wrong place.
    EXPECT_LT(off / (size.w * size.h * 3), 6.0);
  }
}

TEST_F(Generations, HeldFailedAndPricedPressesAnswerAsTheServiceWould) {
  auto s = quorvella_test::start_film_server();
  ASSERT_TRUE(s);
  // Pulls afresh at each call, so it shows the run as it is now. The row is returned by value,
  // since the map is a temporary. An unknown run gives an empty object, whose texts read "null".
  auto run_of = [&](const std::string& intent) {
    return rows(*s)[{"runs", press::run_id(intent)}];
  };

  // Held: answered at once, running until released.
  s->hold("held", true);
  ASSERT_EQ(ask(*s, "POST", "/v1/generations", picture_press("held", 1, "1:1", "")).status, 202);
  // The wait is meant to run out: after 300 ms the press must still be running.
  EXPECT_EQ(s->press_state("held", 300ms), "running");
  EXPECT_EQ(text(ask(*s, "GET", "/v1/generations/held").body, "status"), "running");
  EXPECT_EQ(text(run_of("held"), "status"), "running");
  s->hold("held", false);
  EXPECT_EQ(s->press_state("held", 60s), "done");

  // Failed: the run carries the service's failure.
  s->fail("", std::string("the model refused the prompt"));
  ASSERT_EQ(ask(*s, "POST", "/v1/generations", picture_press("failing", 2, "1:1", "")).status, 202);
  EXPECT_EQ(s->press_state("failing", 60s), "failed");
  const json::object failed = run_of("failing");
  EXPECT_EQ(text(failed, "status"), "failed");
  EXPECT_EQ(text(failed, "error"), "the model refused the prompt");
  // The note is the sentence for people, while the error keeps the service's own words.
  EXPECT_EQ(text(failed, "status_note"), "Didn't work. Nothing was made; try again.");
  for (const json::object& i : of(rows(*s), "images")) EXPECT_NE(text(i, "run_id"), press::run_id("failing"));
  // Lifted again, or the priced presses below could not end as done.
  s->fail("", std::nullopt);

  // Priced: a press expecting another price is refused with the service's price.
  s->price(0.5);
  struct Priced {
    std::string intent;
    json::object over;
    int status;
  };
  // "cheap" expects 0.3 against 0.5 and is refused; "agreed" names 0.5 and is taken. With no
  // expectation the flag decides: refused while unknown prices aren't accepted, taken once they
  // are.
  const std::vector<Priced> priced = {
      {"cheap", {}, 409},
      {"agreed", {{"expected_cost_usd", 0.5}}, 202},
      {"unknown-refused", {{"expected_cost_usd", nullptr}}, 409},
      {"unknown-taken", {{"expected_cost_usd", nullptr}, {"accept_unknown_price", true}}, 202},
  };
  for (const Priced& p : priced) {
    SCOPED_TRACE(p.intent);
    auto answered = ask(*s, "POST", "/v1/generations", picture_press(p.intent, 1, "1:1", "", p.over));
    EXPECT_EQ(answered.status, p.status) << answered.text;
    if (p.status == 409) {
      EXPECT_EQ(text(answered.body, "error"), "price_changed");
      EXPECT_DOUBLE_EQ(answered.body.at("price_usd").as_double(), 0.5);
    }
  }
  ASSERT_EQ(s->press_state("unknown-taken", 60s), "done");
  // The press named no cost, so the run shows the service's price.
  EXPECT_DOUBLE_EQ(run_of("unknown-taken").at("est_cost_usd").as_double(), 0.5);
  // A press refused for its price leaves no trace, so asking about it finds nothing.
  EXPECT_EQ(ask(*s, "GET", "/v1/generations/cheap").status, 404);
}

TEST_F(Generations, ACancelledJobMakesNothingAndAnAbandonedIntentNeverStarts) {
  auto s = quorvella_test::start_film_server();
  ASSERT_TRUE(s);
  // One video of three cancelled while the press is held: the others are made.
  const std::string intent = "cancel-one";
  s->hold(intent, true);
  ASSERT_EQ(ask(*s, "POST", "/v1/generations", video_press(intent, 3, 1)).status, 202);
  // Jobs count from 0, so this is the second of the three videos.
  const std::string second = press::run_id(press::job_intent(intent, 1));
  // The run id in the body narrows the cancel to one video. The calls further down send no body
  // and mean the whole press.
  auto cancelled = ask(*s, "POST", "/v1/generations/" + intent + "/cancel", R"({"run_id":")" + second + R"("})");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_TRUE(cancelled.body.at("cancelled").as_bool());
  s->hold(intent, false);
  // The press as a whole still counts as done when a part of it was cancelled; the state of the
  // single video is in its run.
  EXPECT_EQ(s->press_state(intent, 120s), "done");
  auto film = rows(*s);
  EXPECT_EQ(text(film[{"runs", second}], "status"), "cancelled");
  EXPECT_EQ(text(film[{"runs", press::run_id(intent)}], "status"), "done");
  std::set<std::string> made;
  for (const json::object& v : of(film, "videos")) made.insert(text(v, "run_id"));
  // Compares the whole set, so both a missing video and one made for the cancelled run would show.
  EXPECT_EQ(made, (std::set<std::string>{press::run_id(intent), press::run_id(press::job_intent(intent, 2))}));

  // A whole press cancelled while held ends cancelled with nothing made.
  s->hold("cancel-all", true);
  ASSERT_EQ(ask(*s, "POST", "/v1/generations", picture_press("cancel-all", 2, "1:1", "")).status, 202);
  // Cancelled while held, so no picture can have been finished before the cancel arrives.
  ASSERT_EQ(ask(*s, "POST", "/v1/generations/cancel-all/cancel").status, 200);
  EXPECT_EQ(s->press_state("cancel-all", 60s), "cancelled");
  EXPECT_EQ(text(ask(*s, "GET", "/v1/generations/cancel-all").body, "status"), "cancelled");
  film = rows(*s);
  EXPECT_EQ(text(film[{"runs", press::run_id("cancel-all")}], "status"), "cancelled");
  for (const json::object& i : of(film, "images")) EXPECT_NE(text(i, "run_id"), press::run_id("cancel-all"));
  // Done is done: a late cancel changes nothing.
  auto late = ask(*s, "POST", "/v1/generations/" + intent + "/cancel");
  EXPECT_EQ(late.status, 200);
  // The request itself is fine, hence the 200; the flag says that there was nothing left to
  // cancel.
  EXPECT_FALSE(late.body.at("cancelled").as_bool());

  // Abandoned before it arrived: the press that turns up later is refused; a known one stays.
  EXPECT_TRUE(ask(*s, "POST", "/v1/generations/lost/abandon").body.at("abandoned").as_bool());
  auto late_press = ask(*s, "POST", "/v1/generations", picture_press("lost", 1, "1:1", ""));
  EXPECT_EQ(late_press.status, 409);
  EXPECT_EQ(text(late_press.body, "error"), "abandoned");
  EXPECT_EQ(ask(*s, "GET", "/v1/generations/lost").status, 404);
  // This intent has a press already, so abandoning it is declined and its videos stay.
  EXPECT_FALSE(ask(*s, "POST", "/v1/generations/" + intent + "/abandon").body.at("abandoned").as_bool());
}

// Three things cross the restart: a press that is done, one that was taken but not made, and an
// abandoned intent.
TEST_F(Generations, AServerWithAFolderMakesAfterARestartWhatItHadTaken) {
  quorvella_test::TempDir dir;
  quorvella_server::Options kept;
  kept.folder = dir.path() / "server";
  {
    auto s = quorvella_test::start_film_server(kept);
    ASSERT_TRUE(s);
    ASSERT_EQ(ask(*s, "POST", "/v1/generations", picture_press("before", 1, "1:1", "")).status, 202);
    ASSERT_EQ(s->press_state("before", 60s), "done");
    // Held so that the next press is still unmade when this server stops; otherwise it might
    // finish first and the restart would prove nothing.
    s->hold("", true);
    ASSERT_EQ(ask(*s, "POST", "/v1/generations", picture_press("across", 2, "1:1", "")).status, 202);
    EXPECT_TRUE(ask(*s, "POST", "/v1/generations/gone/abandon").body.at("abandoned").as_bool());
  }
  auto s = quorvella_test::start_film_server(kept);
  ASSERT_TRUE(s);
  // Nobody lifts the hold on the new server, so it isn't carried over, and the press taken before
  // is made without being sent again.
  EXPECT_EQ(s->press_state("across", 60s), "done");
  // Asked without a wait: this one was finished before the restart and must be known as done.
  EXPECT_EQ(s->press_state("before"), "done");
  EXPECT_EQ(ask(*s, "POST", "/v1/generations", picture_press("gone", 1, "1:1", "")).status, 409);
  // The same press again is the same press: taken, not made twice.
  EXPECT_EQ(ask(*s, "POST", "/v1/generations", picture_press("across", 2, "1:1", "")).status, 202);
  const auto film = rows(*s);
  std::size_t pictures = 0;
  for (const json::object& i : of(film, "images")) {
    ++pictures;
    EXPECT_FALSE(fetched(*s, text(i, "hash")).empty());
  }
  // One picture from "before" and two from "across". More would mean that the restart or the
  // repeated press had made some of them again.
  EXPECT_EQ(pictures, 3u);
  EXPECT_EQ(text(film.at({"runs", press::run_id("across")}), "status"), "done");
}

}  // namespace
}  // namespace server_generations_test
