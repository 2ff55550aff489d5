#include "core/cloud_gen/cloud_gen.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "core/open/open.hpp"
#include "core/routing/routing.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/http.hpp"
#include "gen/press/press.hpp"
#include "server/server.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/fakes/service_engine.hpp"

namespace {

namespace cg = quorvella_core::cloud_gen;
namespace json = quorvella_base::json;
namespace press_ids = quorvella_gen::press;
using quorvella_server::Knob;
using Call = quorvella_server::Server::Call;

boost::json::value doc(std::string_view text) { return json::parse_strict(text).value(); }

// An engine whose person has signed out: it says so, and its token gives no headers.
struct SignedOut : quorvella_test::ServiceEngine {
  SignedOut(boost::asio::any_io_executor ex, quorvella_server::Server& server) : ServiceEngine(ex, server) {
    std::static_pointer_cast<quorvella_test::ServerToken>(token)->sign_out();
  }
  bool signed_in() const override { return false; }
};

struct CloudGen : quorvella_test::Repo {
  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<quorvella_server::Server> server = quorvella_server::Server::start().value();
  quorvella_server::Server& service = *server;
  std::shared_ptr<quorvella_test::ServiceEngine> engine =
      std::make_shared<quorvella_test::ServiceEngine>(rt.executor(), service);
  cg::Core core{db()};
  quorvella_test::Film f = film("Lighthouse");

  CloudGen() {
    sql("UPDATE projects SET account_id = 'acc_1' WHERE id = '" + f.id + "'");
    sql("DELETE FROM sync_outbox");
    core.folder = dir.path() / "films";
    // A fresh table: a press then starts no refresh of its own that the test's end would cut
    // off mid-request.
    quorvella_core::routing::take(core.folder, core.hub, doc(R"({"table":{"routes":[],"policy":{}}})"));
    core.runtime = &rt;
    core.runner.emplace(db(), quorvella_core::runs::Timing{}, rt.executor(), rt.blocking());
    core.sync = engine;
    cg::set_limit_clock({});
    cg::remember(core.folder, "studio", std::nullopt);
    cg::remember(core.folder, "image", std::nullopt);
    cg::remember(core.folder, "video", std::nullopt);
  }

  static quorvella_gen::models::GenSettings video(std::uint32_t count) {
    quorvella_gen::models::GenSettings s;
    s.prompt = "waves at night";
    s.model_id = "ltx-2.5-fast";
    s.aspect = "auto";
    s.count = count;
    s.video = quorvella_gen::models::VideoSettings{};
    s.video->duration = 6;
    return s;
  }

  // A press as the page sends it, waited for from a thread of our own (as a blocking-pool job).
  quorvella_core::Result<std::vector<std::string>> press(const std::string& intent, std::uint32_t count = 3) {
    cg::PressRequest r;
    r.project_id = f.id;
    r.settings = video(count);
    r.origin = "user";
    r.intent = intent;
    return cg::press(core, r);
  }

  std::vector<boost::json::value> bodies() {
    std::vector<boost::json::value> out;
    for (const auto& r : service.requests())
      if (r.method == "POST" && r.path == "/v1/generations") out.push_back(doc(r.body));
    return out;
  }

  // Results have no empty state, so the future carries an optional.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> a) {
    co_return co_await std::move(a);
  }
  template <class T>
  T wait_for(boost::asio::awaitable<T> a) {
    return std::move(*boost::asio::co_spawn(rt.executor(), held(std::move(a)), boost::asio::use_future).get());
  }

  void age(const std::string& run_id, int seconds) {
    sql(fmt::format("UPDATE runs SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{} seconds') WHERE id = '{}'",
                    seconds, run_id));
  }
};

TEST_F(CloudGen, TheLookUps) {
  cg::PressRows rows;
  const std::string service_run = press_ids::run_id("i-look");
  rows.run_ids = {service_run};
  rows.intent = "i-look";
  rows.settings = video(1);
  rows.project_id = f.id;
  rows.origin = "user";
  rows.scene_id = f.s01;
  ASSERT_TRUE(cg::units::press(db(), rows));
  const std::string other = run(f.id, f.s01, "submitting");
  sql("UPDATE runs SET intent_id = 'i-other#2' WHERE id = '" + other + "'");
  auto local = film("Local");

  EXPECT_TRUE(cg::is_account(db(), f.id).value());
  EXPECT_FALSE(cg::is_account(db(), local.id).value());
  EXPECT_FALSE(cg::is_account(db(), "prj_none").value());
  EXPECT_TRUE(cg::is_service_run(db(), service_run).value());
  EXPECT_FALSE(cg::is_service_run(db(), other).value());
  EXPECT_FALSE(cg::is_service_run(db(), "run_none").value());
  EXPECT_EQ(cg::press_of(db(), other).value(), std::optional<std::string>("i-other"));
  EXPECT_EQ(cg::press_of(db(), "run_none").value(), std::nullopt);

  // A read that fails is an error, never "a film on this computer".
  sql("ALTER TABLE projects RENAME TO projects_gone");
  EXPECT_FALSE(cg::is_account(db(), f.id));
  EXPECT_FALSE(cg::is_service_run(db(), service_run));
  sql("ALTER TABLE projects_gone RENAME TO projects");
}

TEST(CloudGenRefusal, SentencesAndFinality) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string sentence;
    bool definite;
  };
  const std::string fallback = "Generating isn't available right now. Try again later.";
  const std::vector<Case> cases = {
      {403, R"({"error":"limit"})", "Today's limit reached. Ask the studio to raise it.", false},
      {403, R"({"error":"limit","owner":"Ada"})", "Today's limit reached. Ask Ada to raise it.", false},
      {403, R"({"error":"view_only"})", "You can view this film", true},
      {403, R"({"error":"not_member"})", fallback, true},
      {403, R"({})", fallback, false},
      {404, R"({"error":"not_found"})", "Saving your last changes\u2026", true},
      {409, R"({"error":"price_changed","price_usd":0.5})", "price_changed:0.5", false},
      {409, R"({"error":"price_changed","price_usd":2})", "price_changed:2", false},
      {409, R"({"error":"price_changed"})", "price_changed:unknown", false},
      {409, R"({"error":"reference_not_saved"})", "Saving your last changes\u2026", false},
      {422, R"({"message":"Too long."})", "Too long.", false},
      {422, R"(null)", "This can't be made. Change it and try again.", false},
      {429, R"({"error":"daily_limit","media":"video","limit":2})",
       "This account has reached today's limit of 2 videos.", false},
      {429, R"({"error":"daily_limit","limit":1})", "This account has reached today's limit of 1 image.", false},
      {429, R"({"error":"daily_limit","limit":-1})", "This account has reached today's limit.", false},
      {503, R"({"error":"generation_off"})", fallback, true},
      {500, R"({"error":"view_only"})", fallback, false},
  };
  quorvella_test::TempDir dir;
  auto opened = quorvella_core::open::open_account(dir / "q.db");
  ASSERT_TRUE(opened);
  cg::Core core{opened.value()};
  core.folder = dir.path();
  for (const auto& c : cases) {
    EXPECT_EQ(cg::refusal(core, "prj_x", c.status, doc(c.body)), c.sentence) << c.status << " " << c.body;
    EXPECT_EQ(cg::definite(c.status, doc(c.body)), c.definite) << c.status << " " << c.body;
  }
  EXPECT_EQ(cg::daily_limit_text("image", 0), "This account has reached today's limit of 0 images.");
}

TEST_F(CloudGen, TheLimitMemoryLastsFiveMinutesAndEndsAtMidnight) {
  auto mono = std::make_shared<std::atomic<std::int64_t>>(0);
  auto date = std::make_shared<std::string>("2026-12-15");
  cg::set_limit_clock({[mono] { return std::chrono::steady_clock::time_point(std::chrono::seconds(mono->load())); },
                       [date] { return *date; }});
  cg::refusal(core, f.id, 429, doc(R"({"error":"daily_limit","media":"video","limit":2})"));
  *mono = 299;
  EXPECT_EQ(cg::remembered(core.folder, "video"), "This account has reached today's limit of 2 videos.");
  EXPECT_EQ(cg::remembered(core.folder, "image"), std::nullopt);
  // A video press is refused here, without asking the service.
  EXPECT_EQ(quorvella_test::refusal(press("i-limit").error()), "This account has reached today's limit of 2 videos.");
  EXPECT_TRUE(bodies().empty());
  *mono = 300;
  EXPECT_EQ(cg::remembered(core.folder, "video"), std::nullopt);

  cg::remember(core.folder, "studio", "the studio");
  EXPECT_EQ(cg::blocker(core)->kind, "limit");
  *date = "2026-12-16";  // midnight UTC, 0 s later
  EXPECT_FALSE(cg::blocker(core));
  cg::set_limit_clock({});
}

// The service's answer that never comes, once the press has asked.
boost::asio::awaitable<cg::RespOrStop> never_answered(std::latch& asked) {
  asked.count_down();
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return cg::RespOrStop{};
}

TEST(CloudGenQuit, APressWaitingOnTheServiceAtQuitEndsWithTheRunTime) {
  // In a child, so a wait that never ends fails the test (the alarm ends it) instead of hanging.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    std::promise<std::string> said;
    std::latch asked(1);
    {
      quorvella_core::runtime::Runtime rt{2};
      rt.blocking().submit([&] {
        auto answered = cg::block_on(&rt, never_answered(asked));
        const std::string* text = answered ? nullptr : answered.error().text();
        said.set_value(answered ? "answered" : text != nullptr ? *text : answered.error().to_string());
      });
      asked.wait();
    }  // quits with the press in flight
    _exit(said.get_future().get() == cg::offline_text ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CloudGen, AVideoPressOfThreeWritesThreePulledRowsAndSendsOneBody) {
  auto ids = press("i-three");
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids.value().size(), 3u);
  const std::string batch = press_ids::batch_id("i-three");
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto r = run_record(ids.value()[n]);
    EXPECT_EQ(r.id, press_ids::run_id(press_ids::job_intent("i-three", n)));
    EXPECT_EQ(r.settings.count, 1u);
    EXPECT_EQ(r.batch_id, batch);
    EXPECT_EQ(r.status_note, "Starting");
  }
  EXPECT_EQ(q("SELECT intent_id FROM runs WHERE intent_id LIKE 'i-three%' ORDER BY intent_id"),
            "i-three,i-three#1,i-three#2");
  EXPECT_EQ(q("SELECT count(*) FROM sync_outbox"), "0");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("intent_id"), "i-three");
  EXPECT_EQ(sent[0].at("settings").at("count"), 3);
  EXPECT_EQ(sent[0].at("scene_id"), boost::json::value(f.s01));
  EXPECT_EQ(engine->pokes.load(), 1);

  // The same intent again: the same runs, nothing sent.
  EXPECT_EQ(press("i-three").value(), ids.value());
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(CloudGen, APictureRouteWithoutACountMakesOneRunPerPictureEachAQuarterOfThePrice) {
  // A picture service that makes one picture a request, cheaper than fal, so "best" takes it.
  quorvella_core::routing::take(core.folder, core.hub, doc(R"({"table":{"routes":[{"model":"nano-banana-2",)"
      R"("provider":"magnific","verified":true,"same_picture":true,"price":{"per_image":{"1K":0.05}},)"
      R"("magnific":{"create":"c","aspect_field":"ar","aspects":{"1:1":"square"},"resolutions":{"1K":null},)"
      R"("max_count":1,"references_field":"refs","reference_shape":"urls","max_references":3}}],)"
      R"("policy":{"providers":{"fal":true,"magnific":true}}}})"));
  cg::PressRequest r;
  r.project_id = f.id;
  r.settings.prompt = "a lamp in the fog";
  r.settings.model_id = "nano-banana-2";
  r.settings.aspect = "1:1";
  r.settings.count = 4;
  r.origin = "user";
  r.intent = "i-four";
  auto ids = cg::press(core, r);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids.value().size(), 4u);

  const std::string batch = press_ids::batch_id("i-four");
  for (std::uint32_t n = 0; n < 4; ++n) {
    auto run = run_record(ids.value()[n]);
    EXPECT_EQ(run.id, press_ids::run_id(press_ids::job_intent("i-four", n)));
    EXPECT_EQ(run.settings.count, 1u);
    EXPECT_EQ(run.batch_id, batch);
    ASSERT_TRUE(run.est_cost_usd);
    EXPECT_DOUBLE_EQ(*run.est_cost_usd, 0.05);
  }
  EXPECT_EQ(q("SELECT intent_id FROM runs ORDER BY intent_id"), "i-four,i-four#1,i-four#2,i-four#3");
  EXPECT_EQ(q("SELECT count(DISTINCT batch_id) FROM runs"), "1");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("intent_id"), "i-four");
  EXPECT_EQ(sent[0].at("settings").at("count"), 4);
  EXPECT_DOUBLE_EQ(sent[0].at("expected_cost_usd").to_number<double>(), 0.2);
}

TEST_F(CloudGen, AnUnknownPriceAsksToAcceptIt) {
  cg::PressRequest r;
  r.project_id = f.id;
  r.settings = video(1);
  r.settings.prompt = "unpriced " + dir.path().string();
  r.origin = "user";
  r.intent = "i-unknown";
  quorvella_core::routing::remember(r.settings, std::nullopt);
  ASSERT_TRUE(cg::press(core, r));
  r.intent = "i-accepted";
  r.accept_price = 0.75;
  ASSERT_TRUE(cg::press(core, r));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].at("expected_cost_usd").is_null());
  EXPECT_EQ(sent[0].at("accept_unknown_price"), true);
  EXPECT_EQ(sent[1].at("expected_cost_usd"), 0.75);
  EXPECT_EQ(sent[1].at("accept_unknown_price"), false);
}

TEST_F(CloudGen, TheAnswerDecidesWhetherTheRowsStay) {
  struct Case {
    std::string intent;
    Knob answer;
    std::string outcome;  // "kept", "checking" or the sentence
  };
  const std::vector<Case> cases = {
      {"i-502", Knob::json(502, "oops"), "checking"},
      {"i-503", Knob::json(503, R"({"error":"generation_off"})"),
       "Generating isn't available right now. Try again later."},
      {"i-426", Knob::json(426, "{}"), "Update to keep saving"},
      {"i-422", Knob::json(422, R"({"message":"No."})"), "No."},
      {"i-200", Knob::json(200, "{}"), "kept"},
  };
  for (const auto& c : cases) {
    service.script(Call::press, c.intent, {c.answer});
    auto got = press(c.intent, 2);
    const std::string first = press_ids::run_id(c.intent);
    const std::string rows = q("SELECT count(*) FROM runs WHERE intent_id LIKE '" + c.intent + "%'");
    if (c.outcome == "kept" || c.outcome == "checking") {
      ASSERT_TRUE(got) << c.intent << ": " << got.error().to_string();
      EXPECT_EQ(rows, "2") << c.intent;
      EXPECT_EQ(run_record(first).status_note, c.outcome == "kept" ? "Starting" : std::string(cg::checking_text));
    } else {
      ASSERT_FALSE(got) << c.intent;
      EXPECT_EQ(quorvella_test::refusal(got.error()), c.outcome);
      EXPECT_EQ(rows, "0") << c.intent;
    }
  }
  EXPECT_EQ(q("SELECT count(*) FROM run_references r LEFT JOIN runs u ON u.id = r.run_id WHERE u.id IS NULL"), "0");

  // Nobody listening: the answer is lost, the rows wait for the watcher.
  engine->transport = std::make_shared<quorvella_core::sync::net::Http>(
      rt.executor(), fmt::format("http://127.0.0.1:{}", quorvella_test::closed_port()), "0.4.5");
  ASSERT_TRUE(press("i-closed", 1));
  EXPECT_EQ(run_record(press_ids::run_id("i-closed")).status_note, std::string(cg::checking_text));
}

TEST_F(CloudGen, ARefusedCardPressPutsTheCardBack) {
  auto card = cg::card(core, f.id, video(1), "tool_1", std::string("conv_1"));
  ASSERT_TRUE(card) << card.error().to_string();
  const auto before = run_record(card.value());
  EXPECT_EQ(before.status, quorvella_core::models::RunStatus::AwaitingConfirm);
  service.script_all(Call::press, {Knob::json(403, R"({"error":"view_only"})")});
  auto refused = cg::confirm(core, card.value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(quorvella_test::refusal(refused.error()), "You can view this film");
  const auto after = run_record(card.value());
  EXPECT_EQ(after.status, quorvella_core::models::RunStatus::AwaitingConfirm);
  EXPECT_EQ(after.settings, before.settings);
  EXPECT_EQ(after.batch_id, std::nullopt);
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");

  service.script_all(Call::press, {Knob::json(202, "{}")});
  ASSERT_TRUE(cg::confirm(core, card.value()));
  EXPECT_EQ(run_record(card.value()).status, quorvella_core::models::RunStatus::Submitting);
  // Confirmed already: nothing more is sent.
  ASSERT_TRUE(cg::confirm(core, card.value()));
  EXPECT_EQ(bodies().size(), 2u);
  const auto conv = bodies().back().at("conversation_id");
  EXPECT_EQ(conv, "conv_1");
}

TEST_F(CloudGen, AConfirmedCardOfThreeMakesThreeRowsTheFirstHoldingTheToolCall) {
  auto card = cg::card(core, f.id, video(3), "tool_3", std::nullopt);
  ASSERT_TRUE(card) << card.error().to_string();
  auto confirmed = cg::confirm(core, card.value());
  ASSERT_TRUE(confirmed) << confirmed.error().to_string();
  const std::string intent = q("SELECT intent_id FROM runs WHERE id = '" + card.value() + "'");
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE intent_id LIKE '" + intent + "%'"), "3");
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE status = 'submitting'"), "3");
  EXPECT_EQ(q("SELECT id FROM runs WHERE tool_use_id = 'tool_3'"), card.value());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0].at("settings").at("count"), 3);
}

TEST_F(CloudGen, TheBlockersBeforeAPress) {
  using quorvella_core::sync::worker::SyncState;
  auto said = [&] {
    auto b = cg::blocker(core);
    return b ? b->kind + ": " + b->text : std::string("none");
  };
  core.sync = nullptr;
  EXPECT_EQ(said(), "offline: Offline. Generate when you're back online.");
  core.sync = std::make_shared<SignedOut>(rt.executor(), service);
  EXPECT_EQ(said(), "sign_in: Sign in to keep saving");
  core.sync = engine;
  const std::vector<std::pair<SyncState, std::string>> states = {
      {SyncState::SignIn, "sign_in: Sign in to keep saving"},
      {SyncState::Update, "update: Update to keep saving"},
      {SyncState::Offline, "offline: Offline. Generate when you're back online."},
      {SyncState::Saving, "none"},
  };
  for (const auto& [state, want] : states) {
    engine->state = state;
    EXPECT_EQ(said(), want);
  }
  engine->state = SyncState::Saved;
}

TEST_F(CloudGen, APressUnitThatFailsLeavesNoRowAndForgetKeepsRunsTheServiceMovedWithoutTheirReferences) {
  cg::PressRows taken;
  taken.run_ids = {press_ids::run_id("i-half#1")};
  taken.intent = "i-taken";
  taken.settings = video(1);
  taken.project_id = f.id;
  taken.origin = "user";
  taken.scene_id = f.s01;
  ASSERT_TRUE(cg::units::press(db(), taken));

  cg::PressRows half = taken;
  half.intent = "i-half";
  half.run_ids = {press_ids::run_id("i-half"), press_ids::run_id("i-half#1")};
  EXPECT_FALSE(cg::units::press(db(), half));
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE id = '" + half.run_ids[0] + "'"), "0");

  half.run_ids[1] = press_ids::run_id("i-half-ok#1");
  half.intent = "i-half-ok";
  half.run_ids[0] = press_ids::run_id("i-half-ok");
  ASSERT_TRUE(cg::units::press(db(), half));
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    sql("UPDATE runs SET status = 'queued' WHERE id = '" + half.run_ids[1] + "'");
    sql("INSERT INTO run_references (run_id, position, upload_id) VALUES ('" + half.run_ids[1] + "', 0, 'upl_1')");
  });
  ASSERT_TRUE(cg::units::forget(db(), half.run_ids, std::nullopt));
  EXPECT_EQ(q("SELECT status FROM runs WHERE id IN ('" + half.run_ids[0] + "', '" + half.run_ids[1] + "')"), "queued");
  EXPECT_EQ(q("SELECT count(*) FROM run_references WHERE run_id = '" + half.run_ids[1] + "'"), "0");
  EXPECT_EQ(cg::units::unsure(db(), half.run_ids[1]).value(), 0);
}

// A card whose conversation can't be written leaves no row: standing alone it could be
// confirmed and charged while the tool call that made it reported a failure.
TEST_F(CloudGen, ACardUnitThatFailsLeavesNoCard) {
  const std::string id = press_ids::run_id("i-card");
  sql("CREATE TEMP TRIGGER no_chat BEFORE UPDATE OF conversation_id ON runs BEGIN SELECT RAISE(ABORT, 'no chat'); END");
  auto made = cg::units::card(db(), id, "i-card", f.id, video(1), 0.5, "tool-1", f.s01, std::string("chat-1"));
  sql("DROP TRIGGER no_chat");
  ASSERT_FALSE(made);
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM run_references"), "0");
  ASSERT_TRUE(cg::units::card(db(), id, "i-card", f.id, video(1), 0.5, "tool-1", f.s01, std::string("chat-1")));
  EXPECT_EQ(q("SELECT status || ' ' || conversation_id FROM runs WHERE id = '" + id + "'"),
            "awaiting_confirm chat-1");
}

// A press whose first run can't be read is not taken for a new one: it would be sent again.
TEST_F(CloudGen, APressWhoseFirstRunCantBeReadIsNotSentAgain) {
  ASSERT_TRUE(press("i-again", 1));
  sql("UPDATE runs SET settings_json = 'not json' WHERE id = '" + press_ids::run_id("i-again") + "'");
  auto again = press("i-again", 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(quorvella_core::Error::Kind::Db)) << again.error().to_string();
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(CloudGen, AnotherFilmsRunIsNeverAnswered) {
  ASSERT_TRUE(press("i-shared", 1));
  auto other = film("Other");
  sql("UPDATE projects SET account_id = 'acc_1' WHERE id = '" + other.id + "'");
  sql("DELETE FROM sync_outbox");
  cg::PressRequest r;
  r.project_id = other.id;
  r.settings = video(1);
  r.origin = "user";
  r.intent = "i-shared";
  auto refused = cg::press(core, r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("a run of another film"), std::string::npos);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(CloudGen, TheWatcherAsksOncePerPressAndSettlesByAge) {
  for (const char* i : {"i-young", "i-minute", "i-old"}) {
    service.script(Call::press, i, {Knob::json(502, "")});
    ASSERT_TRUE(press(i, 2));
  }
  // Unsure answers marked them already; start the notes over to see the watcher's own.
  sql("UPDATE runs SET status_note = 'Starting'");
  for (const auto& id : {press_ids::run_id("i-young"), press_ids::run_id("i-young#1")}) age(id, 3);
  for (const auto& id : {press_ids::run_id("i-minute"), press_ids::run_id("i-minute#1")}) age(id, 60);
  for (const auto& id : {press_ids::run_id("i-old"), press_ids::run_id("i-old#1")}) age(id, 120);
  const std::size_t asked_before = service.count("GET", "/v1/generations/");

  auto rx = core.runner->subscribe();
  ASSERT_TRUE(wait_for(cg::check_unanswered(core, cg::abandon_age)));
  EXPECT_EQ(service.count("GET", "/v1/generations/") - asked_before, 2u);
  EXPECT_EQ(service.count("POST", "/v1/generations/i-old/abandon"), 1u);
  EXPECT_EQ(run_record(press_ids::run_id("i-young")).status_note, "Starting");
  EXPECT_EQ(run_record(press_ids::run_id("i-minute#1")).status_note, std::string(cg::checking_text));
  auto old = run_record(press_ids::run_id("i-old#1"));
  EXPECT_EQ(old.status, quorvella_core::models::RunStatus::Failed);
  EXPECT_EQ(old.status_note, "Didn't start. Nothing was charged.");
  int announced = 0;
  while (rx.try_recv()) ++announced;
  EXPECT_EQ(announced, 4);

  // A second pass changes nothing more and announces nothing; none of it enters the outbox.
  const std::string outbox = q("SELECT count(*) FROM sync_outbox");
  ASSERT_TRUE(wait_for(cg::check_unanswered(core, cg::abandon_age)));
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(q("SELECT count(*) FROM sync_outbox"), outbox);

  // A press the service has: the sync engine is woken.
  service.know("i-minute");
  const int pokes = engine->pokes.load();
  ASSERT_TRUE(wait_for(cg::check_unanswered(core, cg::abandon_age)));
  EXPECT_EQ(engine->pokes.load(), pokes + 2);

  // Signed out, the pass still looks: the service can't be asked, so the press is being checked.
  sql("UPDATE runs SET status_note = 'Starting' WHERE status = 'submitting'");
  core.sync = std::make_shared<SignedOut>(rt.executor(), service);
  ASSERT_TRUE(wait_for(cg::check_unanswered(core, cg::abandon_age)));
  EXPECT_EQ(run_record(press_ids::run_id("i-minute")).status_note, std::string(cg::checking_text));

  // Without a sync engine the pass does nothing.
  core.sync = nullptr;
  const auto all = service.requests().size();
  ASSERT_TRUE(wait_for(cg::check_unanswered(core, cg::abandon_age)));
  EXPECT_EQ(service.requests().size(), all);
}

TEST_F(CloudGen, CancelAbandonsAPressTheServiceNeverGotAndGivesUpAfterThreeRounds) {
  service.script(Call::press, "i-lost", {Knob::json(502, "")});
  ASSERT_TRUE(press("i-lost", 1));
  const std::string id = press_ids::run_id("i-lost");
  ASSERT_TRUE(wait_for(cg::cancel(core, id)));
  auto r = run_record(id);
  EXPECT_EQ(r.status, quorvella_core::models::RunStatus::Cancelled);
  EXPECT_EQ(r.status_note, "Cancelled before it started. Nothing was charged.");

  // The service says it has the press but never lets it be cancelled.
  service.script(Call::press, "i-loop", {Knob::json(502, "")});
  ASSERT_TRUE(press("i-loop", 1));
  service.script(Call::cancel, "i-loop", {Knob::json(404, "{}")});
  service.script(Call::ask, "i-loop", {Knob::json(200, "{}")});
  auto bounded = wait_for(cg::cancel(core, press_ids::run_id("i-loop")));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(quorvella_test::refusal(bounded.error()), std::string(cg::offline_text));
  EXPECT_EQ(service.count("POST", "/v1/generations/i-loop/cancel"), 3u);

  // Signed out, the person is asked to sign in; with sync off, the press is offline.
  core.sync = std::make_shared<SignedOut>(rt.executor(), service);
  auto signed_out = wait_for(cg::cancel(core, press_ids::run_id("i-loop")));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(quorvella_test::refusal(signed_out.error()), "Sign in to keep saving");
  core.sync = nullptr;
  auto offline = wait_for(cg::cancel(core, press_ids::run_id("i-loop")));
  EXPECT_EQ(quorvella_test::refusal(offline.error()), std::string(cg::offline_text));
  EXPECT_EQ(service.count("POST", "/v1/generations/i-loop/cancel"), 3u);
}

// A count is checked before a run id is made for each job: four billion ids would not fit.
TEST_F(CloudGen, APressOfFourBillionVideosIsRefusedBeforeItsIdsAreMade) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto got = press("i-huge", 4'000'000'000u);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(got);
  EXPECT_EQ(quorvella_test::refusal(got.error()), "LTX-2.5 Fast makes 1-4 videos at a time");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
  EXPECT_TRUE(bodies().empty());
}

TEST_F(CloudGen, WithoutASyncEngineAPressIsOffline) {
  core.sync = nullptr;
  auto got = press("i-off", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(quorvella_test::refusal(got.error()), std::string(cg::offline_text));
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
}

}  // namespace
