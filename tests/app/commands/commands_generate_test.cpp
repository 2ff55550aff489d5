// The Generate press, run upkeep and lists and both composers through the page's dispatcher on a
// real core: local runs at the fake fal, account presses at the local server's generation routes,
// arguments that don't decode reaching nothing, every write under "you", the check's blockers,
// the guards, the pages' cursors and a start frame made while the draft is being set.

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/routing/routing.hpp"
#include "core/store/hash.hpp"
#include "gen/press/press.hpp"
#include "server/server.hpp"
#include "tests/app/commands/contract.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/runs/at_fal.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/command.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace platform = quorvella_app::platform;
namespace cg = quorvella_core::cloud_gen;
using namespace std::chrono_literals;
using quorvella_core::sync::worker::SyncState;
using quorvella_test::Got;
using Call = quorvella_server::Server::Call;
using Knob = quorvella_server::Knob;

class GenerateCommands : public quorvella_test::Commands {
 protected:
  // The fakes are members with their own initialisers and so are already up when this body asks
  // fal for its address. The film is made first, because its folder is named after its id.
  GenerateCommands() : f(film("Lighthouse")) {
    core.runner = quorvella_core::runs::Runner(db(), quorvella_test::AtFal::quick(), rt.executor(), rt.blocking());
    // The client's three addresses all lead to the fake, so nothing a run asks for leaves the
    // computer.
    core.runner.set_fal(quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key",
                                                             {fal.base(), fal.base(), fal.base(), 2s, 5s})
                            .value());
    // Connects the runner just put in place to the hub the listener hears.
    core.runner.publish_to(core.hub);
    fal.file("p0.png", quorvella_test::AtFal::png());
    fs::create_directories(dir / f.id);
    // Gives every test the same starting point, a routing table with no routes and an empty
    // policy.
    quorvella_core::routing::take(core.projects_dir, core.hub,
                                  quorvella_base::json::parse_strict(R"({"table":{"routes":[],"policy":{}}})").value());
    cg::set_limit_clock({});
    // Clears the remembered limit sentence for each kind. One left standing would block a check
    // that should pass.
    for (const char* kind : {"studio", "image", "video"}) cg::remember(core.projects_dir, kind, std::nullopt);
  }
  // A derived destructor's body runs before its members are destroyed, so the fakes are still
  // answering during this wait. It lasts at most three seconds and its result isn't used.
  ~GenerateCommands() override {
    // No run task may still be talking to the fakes once they close.
    settled(3000ms);
  }

  // Asks the database every 5 ms until no run is in one of the four moving states, or the limit
  // passes. Runs that wait for someone, such as awaiting_confirm, or that have failed count as
  // settled. The last look comes after the loop, so a run that finishes right at the limit is
  // still seen.
  bool settled(std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto idle = [&] {
      return q("SELECT count(*) FROM runs WHERE status IN ('submitting', 'queued', 'running', 'collecting')") == "0";
    };
    while (std::chrono::steady_clock::now() < end && !idle()) std::this_thread::sleep_for(5ms);
    return idle();
  }
  // Turns the local film into one of an account, with no role named, and attaches the engine. From
  // then on a press is counted at the server and not at the fake fal.
  void account() {
    share(f.id, std::nullopt);
    sql("DELETE FROM sync_outbox");
    core.sync = engine;
  }
  // Returns a new object each time, so a test can spoil one field without touching another test's
  // settings.
  static json::object picture(const std::string& prompt = "a lighthouse at dusk") {
    return {{"prompt", prompt}, {"model_id", "nano-banana-2"}, {"aspect", "16:9"}, {"count", 1}, {"references", json::array{}}};
  }
  // Puts the settings where the next generate will read them and drops the events of doing so. It
  // throws because an ASSERT would leave only this helper and let the test go on to press without
  // settings.
  void compose(const json::object& settings = picture()) {
    const Got sent = call("send_to_generator", json::object{{"projectId", f.id}, {"settings", settings}});
    if (!sent.ok) throw std::runtime_error(sent.text);
    heard.lines();
  }
  Got call_text(std::string_view command, const std::string& args) {
    return call(command, quorvella_base::json::parse_strict(args).value());
  }
  // Sends a command without waiting, so that two can be under way together. The callback shares
  // ownership of the promise, which therefore outlives this function and is still there when the
  // answer comes.
  std::future<Got> start(std::string_view command, json::object args) {
    auto promise = std::make_shared<std::promise<Got>>();
    auto future = promise->get_future();
    dispatcher->invoke(command, args, platform::PageCallback([promise](bool ok, std::string text) {
                         promise->set_value(Got{ok, std::move(text), true});
                       }));
    return future;
  }
  // Gives the origins of the rows written after a position. The answer "you" says two things:
  // something was written, and no row has another origin.
  std::string rows_since(std::int64_t rowid) const {
    return q(fmt::format("SELECT DISTINCT origin FROM sync_outbox WHERE seq > {}", rowid));
  }
  // The position to pass to rows_since. An empty table gives 0 and not null, so the conversion to
  // a number has something to read.
  std::int64_t last_row() const {
    const std::string n = q("SELECT COALESCE(max(seq), 0) FROM sync_outbox");
    return std::stoll(n);
  }
  // Picks the ids out in the order answered, which the page tests rely on. An answer that isn't an
  // array gives an empty list, so page() checks for success separately.
  static std::vector<std::string> ids(const Got& got) {
    std::vector<std::string> out;
    const json::value v = got.value();
    if (!v.is_array()) return out;
    for (const auto& r : v.as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }

  quorvella_test::FakeFal fal;
  // Order matters in these three: service refers to what server owns, and engine is built with
  // service.
  std::unique_ptr<quorvella_server::Server> server = quorvella_server::Server::start().value();
  quorvella_server::Server& service = *server;
  // Shared because account() hands it to core.sync while the tests keep changing its state through
  // this field.
  std::shared_ptr<quorvella_test::ServiceEngine> engine =
      std::make_shared<quorvella_test::ServiceEngine>(rt.executor(), service);
  quorvella_test::Film f;
  quorvella_test::Heard heard{core.hub};
};

// A refusal while decoding must come before any effect, so each case looks in four places: the
// film's rows, the outbox, the hub and, after the loop, the fake fal.
TEST_F(GenerateCommands, ArgumentsThatDontDecodeReachNothing) {
  const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
  compose();
  json::object video = picture();
  // Here sound is present but null, unlike the drafts accepted elsewhere, which leave it out or
  // send true.
  video["video"] = json::object{{"duration", 5}, {"sound", nullptr}};
  auto settings_with = [](const char* key, json::value v) {
    json::object s = picture();
    s[key] = std::move(v);
    return s;
  };
  // Each case is wrong in one value. 4294967296 is 2 to the power 32, one more than an unsigned
  // 32-bit count can hold; the "before" cursor has three items where the pair has two; the
  // accepted price is a string.
  const struct {
    const char* command;
    json::object args;
    const char* key;
  } cases[] = {
      {"generate_with", {{"projectId", f.id}, {"settings", settings_with("count", -1)}}, "settings"},
      {"generate_with", {{"projectId", f.id}, {"settings", settings_with("count", 1.5)}}, "settings"},
      {"generate_with", {{"projectId", f.id}, {"settings", settings_with("count", 4294967296LL)}}, "settings"},
      {"set_video_draft", {{"projectId", f.id}, {"settings", video}}, "settings"},
      {"edit_references", {{"projectId", f.id}, {"op", json::object{{"op", "spin"}}}}, "op"},
      {"edit_references",
       {{"projectId", f.id}, {"op", json::object{{"op", "add"}, {"source", "img:" + pic}, {"kind", "huge"}}}},
       "op"},
      {"edit_references",
       {{"projectId", f.id}, {"op", json::object{{"op", "add"}, {"source", "img:" + pic}, {"at", -1}}}},
       "op"},
      {"edit_references", {{"projectId", f.id}, {"op", json::object{{"op", "keep_first"}, {"n", 1.5}}}}, "op"},
      {"scene_runs_page",
       {{"projectId", f.id}, {"sceneId", f.s01}, {"before", json::array{quorvella_test::at(1), "run_x", "more"}}},
       "before"},
      {"generate", {{"projectId", f.id}, {"sceneId", f.s01}, {"acceptPrice", "1"}}, "acceptPrice"},
  };
  for (const auto& c : cases) {
    // The whole arguments are traced because several cases share a command.
    SCOPED_TRACE(json::serialize(c.args));
    const std::string before = dump(f.id);
    const auto rows = outbox();
    const Got got = call(c.command, c.args);
    EXPECT_FALSE(got.ok);
    // The message names the top-level argument even when the mistake lies deeper: a count of -1 is
    // reported under `settings`.
    EXPECT_EQ(got.text.rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command), 0), 0u) << got.text;
    EXPECT_EQ(dump(f.id), before);
    EXPECT_EQ(outbox(), rows);
    EXPECT_TRUE(heard.lines().empty());
  }
  EXPECT_TRUE(fal.submitted().empty());

  // A cursor reads as an object or as the pair; likedOnly missing, null and false alike.
  const std::string r = run(f.id, f.s01, "done", quorvella_test::at(5));
  image(f.id, r, f.s01);
  const json::object page = {{"projectId", f.id}, {"sceneId", f.s01}};
  // Starts from a copy of the same page each time, so one call's extra arguments don't reach the
  // next.
  auto with = [&](std::initializer_list<std::pair<const char*, json::value>> extra) {
    json::object o = page;
    for (const auto& [k, v] : extra) o[k] = v;
    return call("scene_runs_page", o);
  };
  const Got as_object = with({{"since", json::object{{"at", quorvella_test::at(5)}, {"id", r}}}});
  ASSERT_TRUE(as_object.ok) << as_object.text;
  // The cursor names r itself and r is in the answer, so "since" includes the run it points at.
  EXPECT_EQ(ids(as_object), std::vector<std::string>{r});
  EXPECT_EQ(with({{"since", json::array{quorvella_test::at(5), r}}}).text, as_object.text);
  const Got all = with({});
  ASSERT_TRUE(all.ok) << all.text;
  EXPECT_EQ(with({{"likedOnly", nullptr}}).text, all.text);
  EXPECT_EQ(with({{"likedOnly", false}}).text, all.text);
  // No picture has been liked yet, so only a filter that really applies gives an empty list.
  EXPECT_EQ(with({{"likedOnly", true}}).text, "[]");

  // A reference's id is always made from its source.
  const std::string source = "img:" + pic;
  const Got drawn = call("resolve_refs", json::object{{"projectId", f.id},
                                                     {"refs", json::array{json::object{{"source", source}, {"id", "r_mine"}}}}});
  ASSERT_TRUE(drawn.ok) << drawn.text;
  // The sent id "r_mine" is not kept. The answer's id is "r_" and the first 12 characters of the
  // source's hash, so the same source gets the same id whoever sends it.
  EXPECT_EQ(drawn.value().at(0).at("id"), json::value("r_" + quorvella_core::store::hash(source).substr(0, 12)));
}

TEST_F(GenerateCommands, EveryWriteIsYoursTheAwaitedCancelToo) {
  const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
  put_file(pic);
  const std::string done = run(f.id, f.s01);
  image(f.id, done, f.s01);
  // Set to queued by hand with no task driving it, so cancel_run is the one thing that can move
  // it.
  const std::string queued = run(f.id, f.s01, "queued");
  sql("DELETE FROM sync_outbox");
  json::object video = picture();
  video["model_id"] = "kling-4";
  video["video"] = json::object{{"duration", 5}};
  const struct {
    const char* command;
    json::object args;
  } writes[] = {
      {"send_to_generator", {{"projectId", f.id}, {"settings", picture()}}},
      {"patch_generator", {{"projectId", f.id}, {"patch", json::object{{"prompt", "a harbour"}}}}},
      {"edit_references", {{"projectId", f.id}, {"op", json::object{{"op", "add"}, {"source", "img:" + pic}}}}},
      {"reuse_run", {{"projectId", f.id}, {"runId", done}}},
      {"hide_run", {{"projectId", f.id}, {"runId", done}}},
      {"unhide_run", {{"projectId", f.id}, {"runId", done}}},
      {"set_video_draft", {{"projectId", f.id}, {"settings", video}}},
      {"make_video_start", {{"projectId", f.id}, {"imageId", pic}}},
      {"cancel_run", {{"runId", queued}}},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.command);
    // Remembered for each command, so that a wrong origin is blamed on the command that wrote it.
    const std::int64_t from = last_row();
    const Got got = call(c.command, c.args);
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(rows_since(from), "you");
  }
  // Read straight after the answers, without settled(): cancel_run answers once the cancel is
  // stored.
  EXPECT_EQ(q(fmt::format("SELECT status FROM runs WHERE id = '{}'", queued)), "cancelled");

  // The press's own rows; the run's drive writes its later steps as "system".
  compose();
  const std::int64_t from = last_row();
  const Got pressed = call("generate", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"intentId", "mine-1"}});
  ASSERT_TRUE(pressed.ok) << pressed.text;
  const std::string id(pressed.value().as_string());
  // The run is already moving and may have written "system" rows by now. The filter keeps what
  // belongs to the press itself: the generator's state and the insertion of this run.
  EXPECT_EQ(q(fmt::format("SELECT DISTINCT origin FROM sync_outbox WHERE seq > {} AND (tbl = 'generator_state' OR "
                          "(row_id = '{}' AND op = 'insert'))",
                          from, id)),
            "you");
  // Lets the run finish while the fake is still there to serve it.
  EXPECT_TRUE(settled());
}

TEST_F(GenerateCommands, ALocalPressIsOneRunPerIntentAndTakesNoPrice) {
  compose();
  // Composes before each press, so the presses differ only in the extra arguments.
  auto press = [&](json::object extra) {
    json::object args{{"projectId", f.id}, {"sceneId", f.s01}};
    for (const auto& [k, v] : extra) args[k] = v;
    compose();
    return call("generate", args);
  };
  const Got first = press({{"intentId", "intent-1"}});
  ASSERT_TRUE(first.ok) << first.text;
  const Got again = press({{"intentId", "intent-1"}});
  // The same intent answers with the same run id and adds no row, so a press that is sent twice is
  // made once.
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");

  const Got a = press({});
  const Got b = press({{"intentId", nullptr}});
  ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
  // Without an intent, or with a null one, every press is a new run: one from before and these two
  // make three.
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "3");

  // A local press has no price to agree to. The number is accepted and the run is made all the
  // same.
  const Got priced = press({{"intentId", "intent-2"}, {"acceptPrice", 9.5}});
  ASSERT_TRUE(priced.ok) << priced.text;
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "4");
  EXPECT_TRUE(settled());
  EXPECT_EQ(q("SELECT DISTINCT status FROM runs"), "done");
  // Five presses but four submissions: the repeated intent sent nothing to fal.
  EXPECT_EQ(fal.submitted().size(), 4u);
}

TEST_F(GenerateCommands, AnAccountPressTakesItsIdsFromTheIntentAndAsksAgainAtANewPrice) {
  account();
  compose();
  sql("DELETE FROM sync_outbox");
  const std::string intent = "svc-1";
  // Works out beforehand the id the run must get, from the intent and job number 0, so the test
  // can ask for that exact row.
  const std::string derived = quorvella_gen::press::run_id(quorvella_gen::press::job_intent(intent, 0));
  // The server answers this intent with 409 and a new price, and goes on doing so until the script
  // is emptied.
  service.script(Call::press, intent, {Knob::json(409, R"({"error":"price_changed","price_usd":0.5})")});
  const json::object args{{"projectId", f.id}, {"sceneId", f.s01}, {"intentId", intent}};
  // The new price is put behind the error's name, giving the page one text from which it can ask
  // again. No run is stored for a price nobody accepted.
  EXPECT_EQ(call("generate", args).said(), "price_changed:0.5");
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
  EXPECT_EQ(service.count("POST", "/v1/generations"), 1u);

  // An empty script lets the server answer this intent in its usual way.
  service.script(Call::press, intent, {});
  json::object accepted = args;
  accepted["acceptPrice"] = 0.5;
  const Got pressed = call("generate", accepted);
  ASSERT_TRUE(pressed.ok) << pressed.text;
  // The intent is the same as in the refused attempt, and so is the id: accepting the price
  // continues that press and doesn't start another.
  EXPECT_EQ(pressed.value(), json::value(derived));
  // Counted over the whole test, so one request for each attempt and no hidden retry.
  EXPECT_EQ(service.count("POST", "/v1/generations"), 2u);
  EXPECT_EQ(q(fmt::format("SELECT count(*) FROM runs WHERE id = '{}'", derived)), "1");

  // A refusal for good leaves no run.
  service.script(Call::press, "svc-2", {Knob::json(403, R"({"error":"view_only"})")});
  compose();
  sql("DELETE FROM sync_outbox");
  EXPECT_EQ(call("generate", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"intentId", "svc-2"}}).said(),
            "You can view this film");
  // The one run is the accepted press from before; "svc-2" added none.
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");
}

TEST_F(GenerateCommands, TheCheckNamesWhatStandsInTheWay) {
  const std::string none = "-";
  // Folds an answer into one line: "-" when nothing stands in the way, otherwise the blocker's
  // kind and text, with the number to keep if there is one. A refused command gets "sentence: " in
  // front, so it can't be mistaken for a blocker.
  auto check = [&](const json::object& settings) {
    const Got got = call("check_settings", json::object{{"projectId", f.id}, {"settings", settings}});
    if (!got.ok) return "sentence: " + got.text;
    // Kept in a variable because b refers into it; a reference into a temporary answer would be
    // left dangling.
    const json::value whole = got.value();
    const json::value& b = whole.at("blocker");
    if (b.is_null()) return none;
    std::string out = std::string(b.at("kind").as_string()) + ": " + std::string(b.at("text").as_string());
    if (!b.at("keep").is_null()) out += fmt::format(" (keep {})", b.at("keep").as_int64());
    return out;
  };
  json::object five = picture();
  json::array refs;
  for (int i = 0; i < 5; ++i) {
    const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
    // The picture's row alone has no file behind it, so a real one is written at the path the
    // database gives.
    const fs::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", pic));
    fs::create_directories(path.parent_path());
    quorvella_test::write_file(path, quorvella_test::AtFal::png());
    refs.emplace_back("img:" + pic);
  }
  five["references"] = refs;
  five["model_id"] = "flux-2-dev";

  EXPECT_EQ(check(picture()), none);
  // Blanks alone count as no prompt. This blocker has no text, hence the bare "empty: ".
  EXPECT_EQ(check(picture("  ")), "empty: ");
  // Five references against a limit of four: 5 - 4 = 1 over, and 4 to keep.
  EXPECT_EQ(check(five), "over_cap: 1 reference over FLUX.2 [dev]'s limit of 4 (keep 4)");
  const Got shape = call("check_settings", json::object{{"projectId", f.id}, {"settings", picture()}});
  EXPECT_TRUE(quorvella_test::fits(quorvella_test::contract().at("check_settings").at("result"), shape.value())) << shape.text;
  // Takes the key away for the rest of the test. The same settings that passed a moment ago are
  // now stopped by the setup.
  core.runner.set_fal(std::nullopt);
  EXPECT_EQ(check(picture()), "setup: Add your key in Settings");
  sign_in("usr_1");
  // The key is still missing, but signing in changes which blocker is named: a film that is only
  // here has to be brought in first.
  EXPECT_EQ(check(picture()), "bring_in: Only on this computer. Bring it in to generate.");
  sql(fmt::format("INSERT INTO bring_ins (project_id, account_id, state, claim_id, started_at) VALUES ('{}', 'usr_1', "
                  "'waiting', 'clm_1', 'x')",
                  f.id));
  // The prompt is blank as well, so this also shows that a film being brought in is reported ahead
  // of an empty prompt.
  EXPECT_EQ(check(picture("  ")), "bringing: Bringing in\u2026");

  account();
  const struct {
    SyncState state;
    const char* said;
  } states[] = {
      {SyncState::Offline, "offline: Offline. Generate when you're back online."},
      {SyncState::SignIn, "sign_in: Sign in to keep saving"},
      {SyncState::Update, "update: Update to keep saving"},
  };
  // Only the engine's state changes between these checks, so each sentence comes from that state.
  for (const auto& s : states) {
    engine->state = s.state;
    EXPECT_EQ(check(picture()), s.said);
  }
  engine->state = SyncState::Saved;
  // Passes although the local key is still gone: an account's film doesn't need one.
  EXPECT_EQ(check(picture()), none);
  // Remembered under "image", the kind that picture() asks for. The constructor clears it for the
  // next test.
  cg::remember(core.projects_dir, "image", std::string("This account has reached today's limit."));
  EXPECT_EQ(check(picture()), "limit: This account has reached today's limit.");
}

TEST_F(GenerateCommands, AViewerIsRefusedAndAnUnknownRunPassesTheGuard) {
  const std::string r = run(f.id, f.s01, "failed");
  const std::string pic = image(f.id, r, f.s01);
  share(f.id, "viewer");
  const std::string before = dump(f.id);
  const json::object video{{"projectId", f.id}, {"settings", picture()}};
  // Some of these carry only a runId, so the film whose role counts has to be found through the
  // run. The run is a failed one throughout, which doesn't matter even to confirm_run or
  // cancel_run, because the role is answered before the run's state.
  const struct {
    const char* command;
    json::object args;
  } guarded[] = {
      {"generate", {{"projectId", f.id}, {"sceneId", f.s01}}},
      {"generate_with", {{"projectId", f.id}, {"settings", picture()}}},
      {"confirm_run", {{"runId", r}}},
      {"decline_run", {{"runId", r}}},
      {"retry_run", {{"runId", r}}},
      {"cancel_run", {{"runId", r}}},
      {"settle_run", {{"projectId", f.id}, {"runId", r}}},
      {"retry_download", {{"runId", r}}},
      {"hide_run", {{"projectId", f.id}, {"runId", r}}},
      {"unhide_run", {{"projectId", f.id}, {"runId", r}}},
      {"reuse_run", {{"projectId", f.id}, {"runId", r}}},
      {"patch_generator", {{"projectId", f.id}, {"patch", json::object{{"prompt", "x"}}}}},
      {"edit_references", {{"projectId", f.id}, {"op", json::object{{"op", "keep_first"}, {"n", 0}}}}},
      {"send_to_generator", {{"projectId", f.id}, {"settings", picture()}}},
      {"set_video_draft", video},
      {"make_video_start", {{"projectId", f.id}, {"imageId", pic}}},
      {"generate_videos", {{"projectId", f.id}, {"sceneId", f.s01}}},
  };
  for (const auto& c : guarded) {
    EXPECT_EQ(call(c.command, c.args).said(), "You can view this film") << c.command;
  }
  // One comparison for the whole table: none of the refused commands left a trace.
  EXPECT_EQ(dump(f.id), before);
  for (const char* command : {"confirm_run", "decline_run", "retry_run", "check_again", "cancel_run", "retry_download"}) {
    // A run that doesn't exist leads to no film and so to no role, and the command's own sentence
    // is heard instead.
    EXPECT_EQ(call(command, json::object{{"runId", "run_gone"}}).said(), "That batch no longer exists") << command;
  }
}

TEST_F(GenerateCommands, PagesCutAtTheirCursors) {
  // Oldest first: a, then b and c at one instant (c the greater id), then d.
  auto made = [&](int stamp) {
    const std::string id = run(f.id, f.s01, "done", quorvella_test::at(stamp + 10));
    image(f.id, id, f.s01);
    return id;
  };
  const std::string run_a = made(1), one = made(2), other = made(2), run_d = made(3);
  // The ids aren't made in a known order, so the two runs of the same instant are sorted here. The
  // greater id is c, which the pages place first.
  const std::string run_b = std::min(one, other), run_c = std::max(one, other);
  using V = std::vector<std::string>;
  auto page = [&](json::object extra) {
    json::object args{{"projectId", f.id}, {"sceneId", f.s01}};
    for (const auto& [k, v] : extra) args[k] = v;
    const Got got = call("scene_runs_page", args);
    EXPECT_TRUE(got.ok) << got.text;
    return got.ok ? ids(got) : V{};
  };
  // Moves the stamp by the same 10 as made(), so a cursor built from the same number matches the
  // run's time exactly.
  auto cursor = [&](const std::string& id, int stamp) { return json::array{quorvella_test::at(stamp + 10), id}; };
  EXPECT_EQ(page({}), (V{run_d, run_c, run_b, run_a}));
  // "before" leaves out the run it names, and b, which has the same time, still follows: the id
  // decides where times are equal. A cut by time alone would lose b or repeat c.
  EXPECT_EQ(page({{"before", cursor(run_c, 2)}}), (V{run_b, run_a}));
  // "since" keeps the run it names, so c stays and b, just below it, falls away.
  EXPECT_EQ(page({{"since", cursor(run_c, 2)}}), (V{run_d, run_c}));
  // Both ends together: from b, included, up to d, left out.
  EXPECT_EQ(page({{"since", cursor(run_b, 2)}, {"before", cursor(run_d, 3)}}), (V{run_c, run_b}));
  EXPECT_EQ(page({{"limit", 0}}), V{});
  // A limit of 0 is a real limit and gives nothing, while -1 means no limit.
  EXPECT_EQ(page({{"limit", -1}}).size(), 4u);
  // The limit counts from the cursor and not from the newest run, so the one run is c.
  EXPECT_EQ(page({{"limit", 1}, {"before", cursor(run_d, 3)}}), V{run_c});

  auto listed = [&](json::object extra) {
    json::object args{{"projectId", f.id}};
    for (const auto& [k, v] : extra) args[k] = v;
    return ids(call("list_runs", args));
  };
  EXPECT_EQ(listed({}), (V{run_d, run_c, run_b, run_a}));
  EXPECT_EQ(listed({{"limit", 0}}), V{});
  EXPECT_EQ(listed({{"limit", -1}}).size(), 4u);
  const Got first = call("scene_runs", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"limit", 2}});
  EXPECT_EQ(ids(first), (V{run_d, run_c}));
  const json::object contract = quorvella_test::contract();
  EXPECT_TRUE(quorvella_test::fits(contract.at("scene_runs").at("result"), first.value())) << first.text;
}

// Both stores go through; what stays is the later one, whatever the other had read.
TEST_F(GenerateCommands, AStartMadeWhileTheDraftIsSetIsStoredAndTheLaterStoreStays) {
  // Names no start frame, which is how the two stores are told apart further down.
  json::object draft = picture();
  draft["model_id"] = "kling-4";
  draft["video"] = json::object{{"duration", 5}, {"sound", true}};
  // Which store comes last is left to the threads, so the pair is repeated many times to meet both
  // orders. A new picture and prompt in each round keep an older round's draft from passing for
  // this one.
  for (int round = 0; round < 200; ++round) {
    const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
    draft["prompt"] = fmt::format("round {}", round);
    auto set = start("set_video_draft", {{"projectId", f.id}, {"settings", draft}});
    auto made = start("make_video_start", {{"projectId", f.id}, {"imageId", pic}});
    // Waiting has an end, so a command that never answers fails the test and doesn't hang it.
    ASSERT_EQ(set.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(made.wait_for(10s), std::future_status::ready);
    const Got s = set.get(), m = made.get();
    ASSERT_TRUE(s.ok) << s.text;
    ASSERT_TRUE(m.ok) << m.text;
    const Got stored = call("get_video_draft", json::object{{"projectId", f.id}});
    const std::int64_t set_at = s.value().at("revision").as_int64();
    const std::int64_t made_at = m.value().at("draft").at("revision").as_int64();
    // Every store must take a revision of its own. The two numbers are also what tells which came
    // later.
    ASSERT_NE(set_at, made_at) << round;
    if (made_at > set_at) {
      // The start was stored last, so the draft is exactly what make_video_start answered.
      EXPECT_EQ(stored.value(), m.value().at("draft")) << round;
    } else {
      // The draft was stored last and replaces the whole: this round's prompt is there, and the
      // start is null because the sent settings named none.
      const json::value kept = stored.value();
      const json::value& settings = kept.at("settings");
      EXPECT_EQ(kept.at("revision"), json::value(set_at)) << round;
      EXPECT_EQ(settings.at("prompt"), json::value(draft["prompt"])) << round;
      EXPECT_EQ(settings.at("video").at("start"), json::value(nullptr)) << round;
    }
    // Holds in either order: make_video_start answers with the draft it stored, even if that has
    // since been replaced.
    EXPECT_EQ(m.value().at("draft").at("settings").at("video").at("start").at("source"), json::value("img:" + pic));
  }
}

// Only the shape is compared, so each command needs a record that makes it answer with real
// content; most of the preparation serves that.
TEST_F(GenerateCommands, RealAnswersHaveTheContractsShapes) {
  const json::object page = quorvella_test::contract();
  const std::string r = run(f.id, f.s01);
  const std::string pic = image(f.id, r, f.s01);
  // Without a liked picture liked_runs and the likedOnly page would be empty lists, with no
  // element to hold against the contract.
  sql(fmt::format("UPDATE images SET liked = 1, liked_at = 'x' WHERE id = '{}'", pic));
  json::object video = picture();
  video["model_id"] = "kling-4";
  video["video"] = json::object{{"duration", 5}};
  // Kept in a list and run in order, as some change what a later one reads: the run is hidden and
  // then brought back before reconcile_run asks about it. The reference "nonsense" shows that an
  // unreadable one is answered in the contract's shape too.
  const std::vector<std::pair<std::string, json::object>> samples = {
      {"get_generator", {{"projectId", f.id}}},
      {"patch_generator", {{"projectId", f.id}, {"patch", json::object{{"count", 2}}}}},
      {"edit_references", {{"projectId", f.id}, {"op", json::object{{"op", "add"}, {"source", "img:" + pic}}}}},
      {"send_to_generator", {{"projectId", f.id}, {"settings", picture()}}},
      {"resolve_refs", {{"projectId", f.id}, {"refs", json::array{"img:" + pic, "nonsense"}}}},
      {"run_refs", {{"projectId", f.id}, {"runId", r}}},
      {"reuse_run", {{"projectId", f.id}, {"runId", r}}},
      {"list_runs", {{"projectId", f.id}}},
      {"liked_runs", {{"projectId", f.id}}},
      {"scene_runs_page", {{"projectId", f.id}, {"sceneId", f.s01}, {"likedOnly", true}}},
      {"get_video_draft", {{"projectId", f.id}}},
      {"set_video_draft", {{"projectId", f.id}, {"settings", video}}},
      {"make_video_start", {{"projectId", f.id}, {"imageId", pic}}},
      {"hide_run", {{"projectId", f.id}, {"runId", r}}},
      {"unhide_run", {{"projectId", f.id}, {"runId", r}}},
      {"reconcile_run", {{"runId", r}}},
  };
  for (const auto& [name, payload] : samples) {
    const Got got = call(name, payload);
    ASSERT_TRUE(got.ok) << name << ": " << got.text;
    EXPECT_TRUE(quorvella_test::fits(page.at(name).at("result"), got.value())) << name << ": " << got.text;
  }
  EXPECT_EQ(call("reconcile_run", json::object{{"runId", r}}).text, R"("cant_tell")");

  // The press, the runs' moves and the pictures' actions, each on a run or picture in the state
  // it takes.
  const std::string settings = json::serialize(picture());
  // Makes a run in a given state and gives it the model and settings a composed run would have.
  // The JSON is placed inside single quotes in the SQL, so picture()'s prompt must not contain
  // one.
  auto run_in = [&](const std::string& status) {
    const std::string id = run(f.id, f.s01, status);
    sql(fmt::format("UPDATE runs SET model_id = 'nano-banana-2', settings_json = '{}' WHERE id = '{}'", settings, id));
    return id;
  };
  // Three waiting runs, because confirming, declining and cancelling each use one up.
  const std::string card = run_in("awaiting_confirm");
  const std::string declined = run_in("awaiting_confirm");
  const std::string cancelled = run_in("awaiting_confirm");
  const std::string failed = run_in("failed");
  const std::string unsure = run_in("unknown");
  // check_again asks the address stored with the run, so it has to lead to the fake.
  sql(fmt::format("UPDATE runs SET fal_status_url = '{}/m/requests/req-9/status' WHERE id = '{}'", fal.base(), unsure));
  const std::string unsettled = run_in("collect_failed");
  (void)image(f.id, unsettled, f.s01);
  // Unlike the run before it, this one has no picture. The first is there to be settled with what
  // it has, this one to be downloaded again.
  const std::string undownloaded = run_in("collect_failed");
  const std::string hidden = image(f.id, r, f.s01);
  const std::string asset = image(f.id, r, f.s01);
  const std::string replacing = image(f.id, r, f.s01);
  // export_image copies a real file, so one is written where the database expects pic's.
  const fs::path stored = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", pic));
  fs::create_directories(stored.parent_path());
  quorvella_test::write_file(stored, quorvella_test::AtFal::png());
  compose();
  // The order matters beyond the waiting cards: a picture is hidden before it is brought back, and
  // mark_image comes late because its answer supplies the ids used afterwards. The two intents
  // differ, as a repeated one would give the first run again.
  const std::vector<std::pair<std::string, json::object>> moves = {
      {"check_settings", {{"projectId", f.id}, {"settings", picture()}}},
      {"confirm_run", {{"runId", card}}},
      {"decline_run", {{"runId", declined}}},
      {"cancel_run", {{"runId", cancelled}}},
      // A press sets the scene's waiting cards aside: after them.
      {"generate", {{"projectId", f.id}, {"sceneId", f.s01}, {"intentId", "shapes-1"}}},
      {"retry_run", {{"runId", failed}, {"intentId", "shapes-2"}}},
      {"check_again", {{"runId", unsure}}},
      {"settle_run", {{"projectId", f.id}, {"runId", unsettled}}},
      {"retry_download", {{"runId", undownloaded}}},
      {"set_liked", {{"projectId", f.id}, {"imageId", pic}, {"liked", false}}},
      {"restore_cards", {{"projectId", f.id}, {"imageId", pic}, {"cards", json::array{}}}},
      {"hide_images", {{"projectId", f.id}, {"imageIds", json::array{hidden}}}},
      {"unhide_images", {{"projectId", f.id}, {"imageIds", json::array{hidden}}}},
      {"export_image", {{"projectId", f.id}, {"imageId", pic}, {"dest", (dir / "shape.png").string()}}},
      {"mark_image", {{"projectId", f.id}, {"imageId", asset}, {"folderId", f.locations}, {"name", "Dock"}}},
      {"list_added", {{"projectId", f.id}}},
  };
  // Filled from mark_image's answer. The last list copies these strings into its arguments, so it
  // can be built only after this loop has ended.
  std::string variant, asset_folder;
  for (const auto& [name, payload] : moves) {
    const Got got = call(name, payload);
    ASSERT_TRUE(got.ok) << name << ": " << got.text;
    EXPECT_TRUE(quorvella_test::fits(page.at(name).at("result"), got.value())) << name << ": " << got.text;
    if (name != "mark_image") continue;
    // The asset just made already has a variant holding the marked picture, and that variant's
    // picture is the one replaced next.
    variant = std::string(got.value().at("variants").at(0).at("id").as_string());
    asset_folder = std::string(got.value().at("id").as_string());
  }
  // On the asset just marked.
  const std::vector<std::pair<std::string, json::object>> on_asset = {
      {"replace_variant_image", {{"projectId", f.id}, {"variantId", variant}, {"imageId", replacing}}},
      {"lock_image", {{"projectId", f.id}, {"folderId", asset_folder}, {"imageId", pic}}},
  };
  for (const auto& [name, payload] : on_asset) {
    const Got got = call(name, payload);
    ASSERT_TRUE(got.ok) << name << ": " << got.text;
    EXPECT_TRUE(quorvella_test::fits(page.at(name).at("result"), got.value())) << name << ": " << got.text;
  }
}

}  // namespace
