// The engine's status and the questions others ask it, on a real database; its requests over a
// scripted transport and token.
#include "core/sync/worker/engine.hpp"

#include <deque>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sync/worker/positions.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ev = quorvella_core::hub::events;
namespace net = quorvella_core::sync::net;
namespace runtime = quorvella_core::runtime;
namespace worker = quorvella_core::sync::worker;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_core::hub::AppEvent;
using worker::Engine;
using worker::Stop;
using worker::SyncState;

// Answers in order, recording what was sent.
class ScriptedNet final : public net::Transport {
 public:
  // The request is recorded before an answer is looked for, so one too many still shows in `sent`.
  // With no answers left it comes back as Offline instead of hanging the test.
  boost::asio::awaitable<net::Called> call(net::Req req) override {
    std::lock_guard lock(mutex);
    sent.push_back(req);
    if (answers.empty()) co_return net::Offline{"nothing scripted"};
    net::Called next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }
  std::mutex mutex;
  std::deque<net::Called> answers;
  std::vector<net::Req> sent;
};

class ScriptedToken final : public net::AccessToken {
 public:
  boost::asio::awaitable<std::optional<net::Headers>> headers() override { co_return current; }
  // Swaps `after` in for `current` when `renews` is set. Making `after` equal to `current` plays a
  // renewal that changed nothing, and an empty `after` one that said yes but left no headers.
  boost::asio::awaitable<bool> refresh() override {
    ++refreshes;
    if (renews) current = after;
    co_return renews;
  }
  std::optional<net::Headers> current = net::Headers{{"authorization", "Bearer a"}};
  std::optional<net::Headers> after = net::Headers{{"authorization", "Bearer b"}};
  bool renews = true;
  int refreshes = 0;
};

// The body repeats the code, so a test can tell that the body was handed through along with the
// status.
net::Called status(std::uint16_t code, std::optional<std::chrono::seconds> wait = std::nullopt) {
  return net::Resp{code, boost::json::value(boost::json::object{{"code", code}}), wait};
}

// Members are built in the order they are declared below, whatever the initialiser list says. The
// engine takes the database, runtime, hub, net and token, so it must stay declared after them; it
// is then also destroyed before them. The receiver subscribes before a test body runs, so no event
// a test causes is missed.
struct EngineFixture {
  EngineFixture()
      : net(std::make_shared<ScriptedNet>()),
        token(std::make_shared<ScriptedToken>()),
        engine(Engine::make(s.d, hub, net, token, s.dir / "films", rt.blocking())),
        events(hub.subscribe()) {}

  // The sync_status events sent so far, as "state pending [films]".
  std::vector<std::string> statuses() {
    // Drains the receiver, so each call returns only what was sent since the last one, and an
    // empty list means nothing new. Events other than sync_status appear by their type name.
    std::vector<std::string> out;
    while (auto r = events.try_recv()) {
      auto* e = std::get_if<AppEvent>(&*r);
      if (e == nullptr) continue;
      if (const auto* st = e->get_if<ev::SyncStatus>()) {
        out.push_back(fmt::format("{} {} [{}]", worker::text(st->state), st->pending, fmt::join(st->projects, " ")));
      } else {
        out.push_back(std::string(e->type()));
      }
    }
    return out;
  }

  // The engine's call wants headers from its caller, so they are fetched first; without a session
  // this returns the sign_in stop and never reaches the engine.
  worker::Sent call(std::string method = "POST", std::optional<boost::json::value> body = boost::json::value(1)) {
    auto headers = quorvella_test::await(rt.executor(), token->headers());
    if (!headers) return Stop{Stop::Kind::sign_in, {}};
    return quorvella_test::await(rt.executor(), engine->call(method, "/v1/mutate", std::move(body), *headers));
  }

  quorvella_test::SyncDb s;
  runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  std::shared_ptr<ScriptedNet> net;
  std::shared_ptr<ScriptedToken> token;
  std::shared_ptr<Engine> engine;
  quorvella_core::hub::Receiver<AppEvent> events;
};

using V = std::vector<std::string>;

// Gives the test's await a bool to return. The engine and the touched rows are taken by value, so
// they live in the coroutine's own frame until announce is done.
boost::asio::awaitable<bool> announced(std::shared_ptr<Engine> engine, worker::Touched touched) {
  co_await engine->announce(std::move(touched));
  co_return true;
}

TEST(EngineStatus, TheFirstStateIsAlwaysSentAndAnEqualOneNever) {
  EngineFixture f;
  EXPECT_EQ(f.engine->sync_status().state, SyncState::Saved);
  EXPECT_EQ(f.statuses(), V{});
  // The status already reads Saved, yet the first set_state sends it, because nothing has been
  // announced so far. The recount after it finds the same state and counts and stays silent.
  ASSERT_TRUE(f.engine->set_state(std::nullopt));
  f.engine->recount();
  EXPECT_EQ(f.statuses(), V{"saved 0 []"});

  f.s.put("scenes", "scn_a");
  f.engine->recount();
  // The second recount sees the same row waiting, so the two together send one event.
  f.engine->recount();
  EXPECT_EQ(f.statuses(), V{"saving 1 [prj_a]"});
  EXPECT_EQ(f.engine->status(), SyncState::Saving);
}

TEST(EngineStatus, AnErrorStateStaysWhileTheCountsMove) {
  EngineFixture f;
  f.s.put("scenes", "scn_a");
  f.s.put("scenes", "scn_a");
  f.s.put("user_settings", "[\"user-1\",\"k\"]", "update", "{}", std::nullopt);
  f.s.put("scenes", "scn_o", "update", "{}", "prj_o");  // another account's: not counted
  // The three are two scenes and one setting; prj_a is listed once although two rows wait in it.
  ASSERT_TRUE(f.engine->set_state(SyncState::Offline));
  f.s.put("scenes", "scn_l", "update", "{}", "prj_l");  // only on this computer
  // The local film's row was added after the event and isn't counted, so the recount still finds 3
  // and sends nothing more.
  f.engine->recount();
  EXPECT_EQ(f.statuses(), V{"offline 3 [prj_a]"});

  quorvella_test::exec(*f.s.d.conn(), "DELETE FROM sync_outbox");
  // An empty state drops the error and lets the counts decide again: with no rows left that is
  // saved.
  ASSERT_TRUE(f.engine->set_state(std::nullopt));
  EXPECT_EQ(f.statuses(), V{"saved 0 []"});
}

TEST(EngineStatus, PerPersonRowsCountButListNoFilm) {
  EngineFixture f;
  f.s.put("generator_state", "[\"prj_a\",\"user-1\"]", "update", "{}", "prj_a");
  f.s.put("conversations", "[\"cnv_1\",\"user-1\"]", "insert", "{}", "prj_a");
  auto n = worker::counts(f.s.d);
  ASSERT_TRUE(n) << n.error().to_string();
  // Both rows lie in prj_a but belong to the person, so they count as pending without naming the
  // film, and project_saved still lets it generate.
  EXPECT_EQ(n.value().pending, 2);
  EXPECT_TRUE(n.value().projects.empty());
  EXPECT_TRUE(worker::project_saved(f.s.d, "prj_a").value());
}

TEST(EngineStatus, OnlyAnAccountFilmWithChangesWaitingHoldsAGenerationBack) {
  EngineFixture f;
  f.s.put("scenes", "scn_l", "update", "{}", "prj_l");
  // Three ways to pass: a local film even with a row waiting, a film that isn't in the database,
  // and an account film with nothing waiting.
  EXPECT_TRUE(worker::project_saved(f.s.d, "prj_l").value());
  EXPECT_TRUE(worker::project_saved(f.s.d, "prj_nothing").value());
  EXPECT_TRUE(worker::project_saved(f.s.d, "prj_a").value());
  f.s.put("scenes", "scn_a");
  EXPECT_FALSE(worker::project_saved(f.s.d, "prj_a").value());

  // Saved shares its text with Saving. project_saved reads the outbox itself and not the engine's
  // state, so a film can be held back whatever that state says.
  for (auto [state, text] : {std::pair{SyncState::Saved, "Saving your last changes\u2026"},
                             std::pair{SyncState::Saving, "Saving your last changes\u2026"},
                             std::pair{SyncState::Offline, "Offline. Generate when you're back online."},
                             std::pair{SyncState::Update, "Update to keep saving"},
                             std::pair{SyncState::SignIn, "Sign in to keep saving"}}) {
    EXPECT_EQ(worker::gate_text(state), text);
  }

  // Without the table the count fails. The check on prj_a now tests the result itself, so it
  // expects an error and not the answer "no" as above. The local film still gets its yes, since
  // that answer doesn't need the outbox.
  quorvella_test::exec(*f.s.d.conn(), "DROP TABLE sync_outbox");
  EXPECT_FALSE(worker::project_saved(f.s.d, "prj_a"));
  EXPECT_TRUE(worker::project_saved(f.s.d, "prj_l").value());
  // A failed count leaves the status as it was.
  EXPECT_FALSE(f.engine->set_state(std::nullopt));
  f.engine->recount();
  EXPECT_EQ(f.statuses(), V{});
}

TEST(EngineStatus, BehindAndPeopleChangedAnswerTheDoorbell) {
  EngineFixture f;
  // With no cursor stored the position counts as 0, so 0 is not behind and 1 is. With the cursor
  // at 5, the same holds for 5 and 6.
  EXPECT_FALSE(f.engine->behind("prj_a", 0));
  EXPECT_TRUE(f.engine->behind("prj_a", 1));
  ASSERT_TRUE(worker::set_cursor(*f.s.d.conn(), "user-1", "prj_a", 5));
  EXPECT_FALSE(f.engine->behind("prj_a", 5));
  EXPECT_TRUE(f.engine->behind("prj_a", 6));
  ASSERT_TRUE(worker::set_snapshot(f.s.d, "user-1", "prj_a"));
  // A wanted snapshot makes the film behind at any position, even 0.
  EXPECT_TRUE(f.engine->behind("prj_a", 0));
  EXPECT_FALSE(f.engine->behind("", 0));

  // Another account's film, a local one and an unknown one are all passed over in silence; only
  // the account's own film sends the event.
  f.engine->people_changed("prj_o");
  f.engine->people_changed("prj_l");
  f.engine->people_changed("prj_nothing");
  EXPECT_EQ(f.statuses(), V{});
  f.engine->people_changed("prj_a");
  EXPECT_EQ(f.statuses(), V{"project_context_changed"});
  EXPECT_TRUE(worker::has_account_projects(f.s.d, "user-2").value());
  EXPECT_FALSE(worker::has_account_projects(f.s.d, "user-9").value());
}

TEST(EngineStatus, KeptChangesAreToldOncePerCount) {
  EngineFixture f;
  quorvella_test::LogCapture log;
  const auto said = [&](int n) {
    return log.count(fmt::format("sync: changes the server wouldn't take are kept on this computer (sync_flagged) flagged={}", n));
  };
  const auto flag = [&] {
    quorvella_test::exec(*f.s.d.conn(),
                         "INSERT INTO sync_flagged (at, tbl, row_id, op, reason) VALUES ('t', 'scenes', 'x', 'update', 'r')");
  };
  // Nothing is flagged yet, so this count must log nothing; the total of two lines at the end
  // depends on it.
  ASSERT_TRUE(worker::counts(f.s.d));
  for (int i = 0; i < 3; ++i) flag();
  ASSERT_TRUE(worker::counts(f.s.d));
  // The number is still 3, so the line isn't repeated. The next flag makes it 4, which is told
  // anew.
  ASSERT_TRUE(worker::counts(f.s.d));
  flag();
  ASSERT_TRUE(worker::counts(f.s.d));
  EXPECT_EQ(said(3), 1);
  EXPECT_EQ(said(4), 1);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(EngineStatus, RecountsRacingEachOtherSendOneEvent) {
  EngineFixture f;
  f.s.put("scenes", "scn_a");
  std::vector<std::thread> threads;
  // Eighty recounts all find the same new status. Comparing it with the last one sent and sending
  // it must be one step, or two threads could both see the old status and both send.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) f.engine->recount();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.statuses(), V{"saving 1 [prj_a]"});
}

// A 401 leads to one renewal and one more try; a second 401 means sign in. 426 stops with Update
// on either try. Other statuses, errors such as 404 and 500 included, go back to the caller as
// responses, and an unreachable server becomes an Offline stop with its text.
TEST(EngineRequests, RefusedTokensAreRenewedOnceAndTheAnswersHandedBack) {
  struct Case {
    std::string what;
    std::vector<net::Called> answers;
    bool renews = true;
    bool same_headers = false;  // the sign-in service said "try later"
    std::string outcome;        // "200 7s", "Offline(...)", ...
    std::size_t sent;
  };
  const auto offline = [](std::string text) { return net::Called(net::Offline{std::move(text)}); };
  // The last number is how many requests go out. In "try later, then through" the first gets 401,
  // the renewal says yes but leaves Bearer a in place, the same headers go again and get 204: two
  // requests. In "not renewed" the renewal says no, so there is no second.
  const std::vector<Case> cases = {
      {"renewed", {status(401), status(200)}, true, false, "200", 2},
      {"renewed and refused again", {status(401), status(401)}, true, false, "SignIn", 2},
      {"not renewed", {status(401)}, false, false, "SignIn", 1},
      {"try later", {status(401), status(401)}, true, true, "SignIn", 2},
      {"try later, then through", {status(401), status(204)}, true, true, "204", 2},
      {"too old", {status(426)}, true, false, "Update", 1},
      {"too old on the retry", {status(401), status(426)}, true, false, "Update", 2},
      {"not found", {status(404)}, true, false, "404", 1},
      {"slow down", {status(429, std::chrono::seconds(7))}, true, false, "429 7s", 1},
      {"server error", {status(500)}, true, false, "500", 1},
      {"unreachable", {offline("connection refused")}, true, false, "Offline(\"connection refused\")", 1},
      {"unreachable on the retry", {status(401), offline("timed out")}, true, false, "Offline(\"timed out\")", 2},
  };
  for (const Case& k : cases) {
    EngineFixture f;
    f.net->answers.assign(k.answers.begin(), k.answers.end());
    f.token->renews = k.renews;
    // Has to come before the call, because the renewal reads `after` while the call runs.
    if (k.same_headers) f.token->after = f.token->current;
    worker::Sent got = f.call();
    std::string outcome;
    if (auto* stop = std::get_if<Stop>(&got)) {
      outcome = worker::debug(*stop);
    } else {
      const auto& r = std::get<net::Resp>(got);
      outcome = std::to_string(r.status) + (r.retry_after ? fmt::format(" {}s", r.retry_after->count()) : "");
    }
    EXPECT_EQ(outcome, k.outcome) << k.what;
    // An ASSERT, since the lines below index into `sent`.
    ASSERT_EQ(f.net->sent.size(), k.sent) << k.what;
    EXPECT_EQ(f.net->sent[0].headers, (net::Headers{{"authorization", "Bearer a"}})) << k.what;
    // The retry must carry the headers held after the renewal and repeat method, path and body
    // unchanged, so the body can't be given away to the first request.
    if (k.sent == 2) {
      EXPECT_EQ(f.net->sent[1].headers, *f.token->after) << k.what;
      EXPECT_EQ(f.net->sent[1].method, "POST");
      EXPECT_EQ(f.net->sent[1].path, "/v1/mutate");
      EXPECT_EQ(f.net->sent[1].body, boost::json::value(1));
    }
  }
}

TEST(EngineRequests, NoSessionSendsNothingAndOthersGetTheirAnswerThroughRequest) {
  EngineFixture f;
  f.token->current.reset();
  auto none = quorvella_test::await(f.rt.executor(), f.engine->request("GET", "/v1/pull/user?since=0", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<Stop>(none));
  EXPECT_EQ(std::get<Stop>(none).kind, Stop::Kind::sign_in);
  EXPECT_TRUE(f.net->sent.empty());

  // Headers gone after a renewal the token said yes to.
  f.token->current = net::Headers{{"authorization", "Bearer a"}};
  // The renewal returns true but empties `current`, so after the 401 there is nothing to retry
  // with and the one request stays the only one.
  f.token->after.reset();
  f.net->answers.push_back(status(401));
  auto gone = quorvella_test::await(f.rt.executor(), f.engine->request("GET", "/v1/x", std::nullopt));
  EXPECT_EQ(std::get<Stop>(gone).kind, Stop::Kind::sign_in);
  EXPECT_EQ(f.net->sent.size(), 1u);

  // The renewal above left no headers, so a session is put back before the next request.
  f.token->current = net::Headers{{"authorization", "Bearer a"}};
  f.net->answers.push_back(status(409));
  auto answered = quorvella_test::await(f.rt.executor(), f.engine->request("POST", "/v1/generations", boost::json::value(2)));
  ASSERT_TRUE(std::holds_alternative<quorvella_core::routing::Resp>(answered));
  // 409 is neither a sign-in nor an update matter, so request passes it on with its body, turned
  // into the routing layer's response type.
  EXPECT_EQ(std::get<quorvella_core::routing::Resp>(answered).status, 409);
  EXPECT_EQ(std::get<quorvella_core::routing::Resp>(answered).body, boost::json::value(boost::json::object{{"code", 409}}));
}

TEST(EngineRequests, StopsInTheirDebugForm) {
  // The text is quoted and its inner quotes escaped. Retry shows its status, and the wait only if
  // there is one; a local error keeps its own message.
  EXPECT_EQ(worker::debug({Stop::Kind::offline, "no \"route\""}), "Offline(\"no \\\"route\\\"\")");
  EXPECT_EQ(worker::debug({Stop::Kind::update, {}}), "Update");
  EXPECT_EQ(worker::debug({Stop::Kind::sign_in, {}}), "SignIn");
  EXPECT_EQ(worker::debug({Stop::Kind::retry, {}, 503, std::nullopt}), "Retry(503)");
  EXPECT_EQ(worker::debug({Stop::Kind::retry, {}, 429, 5u}), "Retry(429, 5s)");
  EXPECT_EQ(worker::debug(worker::stop_of(Error::invalid_state("gone"))), "Local(\"invalid state: gone\")");
}

TEST(EngineRequests, BlockingStepsThatThrowBecomeSyncErrorsAndAnnounceSendsTheEvents) {
  EngineFixture f;
  // The exception is caught where the step runs and comes back as a failed result with "sync: "
  // before its text, so the awaiting side checks a result and needs no catch.
  auto thrown = quorvella_test::await(f.rt.executor(), worker::blocking(f.rt.blocking(), []() -> Result<int> {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "sync: boom");
  auto fine = quorvella_test::await(f.rt.executor(), worker::blocking(f.rt.blocking(), []() -> Result<int> { return 3; }));
  EXPECT_EQ(fine.value(), 3);

  worker::Touched t;
  t.add(std::string("prj_a"), "scenes", "scn_a");
  t.events.push_back(ev::ChangeRefused{std::string("prj_a"), "Couldn't save S04B. It's back as it was.", {}});
  quorvella_test::await(f.rt.executor(), announced(f.engine, std::move(t)));
  // One touched scene row gives both scenes_changed and assets_changed; events added by hand
  // follow after those.
  EXPECT_EQ(f.statuses(), (V{"scenes_changed", "assets_changed", "change_refused"}));
  // Nothing touched, nothing sent.
  quorvella_test::await(f.rt.executor(), announced(f.engine, worker::Touched{}));
  EXPECT_EQ(f.statuses(), V{});
}

TEST(EngineRequests, APokeIsOneStoredWakeUp) {
  EngineFixture f;
  std::shared_ptr<worker::Service> service = f.engine;
  // Two pokes before anyone takes them leave a single wake-up: the first try_take gets it and the
  // second finds none. It is stored, so a poke that comes before the taker isn't lost.
  service->poke();
  service->poke();
  EXPECT_TRUE(f.engine->poked.try_take());
  EXPECT_FALSE(f.engine->poked.try_take());
}

}  // namespace
