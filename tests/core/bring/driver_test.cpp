// The bring-in driver against a scripted server: the claim and its outcomes, the cards it
// announces, the move into the account and the check against the account's copy.

#include "core/bring/drive/driver.hpp"

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/api/core.hpp"
#include "core/bring/keep.hpp"
#include "core/routing/request.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/variants/pool.hpp"
#include "tests/core/bring/fixture.hpp"
#include "tests/support/log_capture.hpp"

// Named, so its helpers never meet those of the files built in the same unit.
namespace driver_test {
namespace {

namespace fs = std::filesystem;
using quorvella_test::read_file;
using quorvella_test::bring::put;
namespace drive = quorvella_core::bring::drive;
namespace files = quorvella_core::bring::files;
namespace routing = quorvella_core::routing;
namespace asio = quorvella_core::runtime::asio;
namespace qjson = quorvella_base::json;
using quorvella_core::Result;

routing::Resp reply(int status, const std::string& body) {
  // A body that does not parse becomes a JSON null rather than a failed test.
  auto v = qjson::parse_strict(body);
  return routing::Resp{static_cast<std::uint16_t>(status), v ? v.value() : boost::json::value()};
}

// The server as the driver meets it through the sync engine: answers by path, every request kept.
struct Scripted final : routing::Requester {
  // Guards `asked`, which the runtime's threads fill while the test thread reads it. `answer` is
  // called with the lock held, so an answer must not call `requests`: the mutex is not recursive
  // and would deadlock.
  std::mutex mutex;
  std::vector<std::string> asked;
  // Without a script the server looks offline, which some tests rely on.
  std::function<routing::RespOrStop(const std::string& path)> answer = [](const std::string&) {
    return routing::RespOrStop(routing::Stop{routing::Stop::Kind::offline, "no network"});
  };

  asio::awaitable<routing::RespOrStop> request(std::string method, std::string path,
                                               std::optional<boost::json::value> body) override {
    routing::RespOrStop out = routing::Stop{};
    {
      std::lock_guard g(mutex);
      // Kept as method, path and, if there is one, the written body, separated by spaces. The
      // tests compare these strings exactly.
      asked.push_back(method + " " + path + (body ? " " + qjson::write(*body) : ""));
      out = answer(path);
    }
    co_return out;
  }
  std::vector<std::string> requests() {
    std::lock_guard g(mutex);
    return asked;
  }
};

// How many bring_in events came since the last look, each of "prj_f".
int told(quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent>& rx) {
  int n = 0;
  // Drains what has arrived without waiting. Items that are not an application event, and events
  // of another kind, are skipped and not counted.
  while (auto r = rx.try_recv()) {
    auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r);
    if (!e) continue;
    auto* b = std::get_if<quorvella_core::hub::events::BringIn>(&e->variant());
    if (!b) continue;
    EXPECT_EQ(b->project_id, "prj_f");
    ++n;
  }
  return n;
}

// The signed-in account "usr_a", the film "prj_f" in a real folder with its Brief, queued.
struct Driven : quorvella_test::bring::Fixture {
  quorvella_core::runtime::Runtime rt{2};
  std::shared_ptr<Scripted> server = std::make_shared<Scripted>();
  fs::path old_dir = dir / "local" / "f";
  // Members are initialised in the order they are declared, and this one uses `server` and `rt`,
  // so it must stay below them.
  drive::Ctx ctx{dir / "account",
                 "Studio Mac",
                 db,
                 quorvella_core::hub::Hub(),
                 quorvella_core::sync::worker::Handle{server, nullptr, {}, nullptr, nullptr},
                 files::room,
                 &rt.blocking()};
  // Kept from one step to the next, as it is the record of what was announced; with a new one for
  // each step an unchanged card would be announced again.
  drive::Announced announced;

  explicit Driven(const std::string& id = "prj_f", const std::string& state = "waiting") {
    sign_in("usr_a");
    put(old_dir / "images" / "a.png", "picture");
    put(old_dir / "context.md", "the brief");
    // Both `dir` and `context_path` point into the old folder, so a move has to change the two
    // together.
    seed("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('" + id + "', 'F', 'f', '" +
         old_dir.string() + "', '" + (old_dir / "context.md").string() + "', 't0')");
    seed("INSERT INTO bring_ins (project_id, account_id, claim_id, state, old_dir, started_at) VALUES ('" + id +
         "', 'usr_a', 'clm_1', '" + state + "', '" + old_dir.string() + "', 't0')");
  }
  Result<void> step() {
    // `wait` wraps the step's own result in a second one. The outer failure means the coroutine
    // never delivered a result and is turned into an ordinary error, so the tests have a single
    // value to check.
    auto got = rt.wait(drive::step(ctx, announced));
    return got ? std::move(*got) : Result<void>(quorvella_core::Error::other("the run-time stopped"));
  }
  Result<void> check(const std::string& id = "prj_f") {
    auto got = rt.wait(drive::check(db, ctx.sync, rt.blocking(), id));
    return got ? std::move(*got) : Result<void>(quorvella_core::Error::other("the run-time stopped"));
  }
  std::string row(const std::string& columns, const std::string& id = "prj_f") const {
    return text("SELECT " + columns + " FROM bring_ins WHERE project_id = '" + id + "'");
  }
};

TEST(BringDriver, TheClaimFollowsTheServersAnswer) {
  struct Case {
    std::string name;
    routing::RespOrStop answer;
    std::string row;                       // state|tries|error
    std::optional<std::int64_t> back_off;  // seconds from the step to next_try; none for no next_try
  };
  // A refusing status and a local fault count a try and set a back-off of 2 seconds. Being
  // offline, being signed out or getting a reply without `ours` leaves the film waiting with no
  // try counted and no back-off.
  const std::vector<Case> cases = {
      {"ours", reply(200, R"({"ours":true})"), "claimed|0|", std::nullopt},
      {"refused", reply(409, R"({"error":"taken"})"), "waiting|1|the claim was answered 409", 2},
      {"no ours", reply(200, R"({"other":1})"), "waiting|0|", std::nullopt},
      {"offline", routing::Stop{routing::Stop::Kind::offline, "no network"}, "waiting|0|", std::nullopt},
      {"signed out", routing::Stop{routing::Stop::Kind::sign_in, ""}, "waiting|0|", std::nullopt},
      {"local", routing::Stop{routing::Stop::Kind::local, "boom"}, "waiting|1|Local(\"boom\")", 2},
  };
  for (const Case& c : cases) {
    Driven f;
    f.server->answer = [&](const std::string&) { return c.answer; };
    // The step reads the clock itself, somewhere between these two.
    const std::int64_t before = drive::now_seconds();
    ASSERT_TRUE(f.step()) << c.name;
    const std::int64_t after = drive::now_seconds();
    EXPECT_EQ(f.row("state, tries, COALESCE(error, '')"), c.row) << c.name;
    if (c.back_off) {
      const std::int64_t next = std::stoll(f.row("next_try"));
      // If the clock read 100 before the step and 101 after it, a back-off of 2 must land on 102
      // or 103.
      EXPECT_GE(next, before + *c.back_off) << c.name;
      EXPECT_LE(next, after + *c.back_off) << c.name;
    } else {
      EXPECT_EQ(f.row("COALESCE(next_try, '')"), "") << c.name;
    }
    EXPECT_EQ(f.server->requests(),
              std::vector<std::string>{R"(POST /v1/projects/claim {"claim":"clm_1","project":"prj_f"})"})
        << c.name;
  }
}

TEST(BringDriver, AnIdTheAccountHasComesInAsACopy) {
  Driven f;
  f.server->answer = [](const std::string&) { return routing::RespOrStop(reply(200, R"({"ours":false})")); };
  ASSERT_TRUE(f.step());
  const std::string id = f.text("SELECT project_id FROM bring_ins");
  ASSERT_NE(id, "prj_f");
  // The first step gives the film a new id and leaves it waiting, with `copy_of` naming the old
  // one. The claim under the new id is only granted by the next step.
  EXPECT_EQ(f.row("state || '|' || copy_of", id), "waiting|prj_f");
  const std::string claim = f.row("claim_id", id);
  EXPECT_TRUE(quorvella_test::bring::is_id(claim, "clm")) << claim;
  EXPECT_EQ(f.text("SELECT count(*) FROM projects WHERE id = '" + id + "'"), "1");

  // The scripted server now grants the claim. The request is expected to carry the new film id and
  // the claim id read from the row, not `clm_1`.
  f.server->answer = [](const std::string&) { return routing::RespOrStop(reply(200, R"({"ours":true})")); };
  ASSERT_TRUE(f.step());
  EXPECT_EQ(f.server->requests().back(),
            R"(POST /v1/projects/claim {"claim":")" + claim + R"(","project":")" + id + R"("})");
  EXPECT_EQ(f.row("state", id), "claimed");
}

TEST(BringDriver, RunsInFlightHoldTheClaim) {
  Driven f;
  f.run("run_1", "prj_f", "running");
  ASSERT_TRUE(f.step());
  EXPECT_TRUE(f.server->requests().empty());
  // No try is counted, because waiting for a run is not a failure.
  EXPECT_EQ(f.row("state || tries"), "waiting0");
}

// A run started while the claim was asked holds the fork back too: its rows would be rewritten
// under it. The next step, with the run ended, forks.
TEST(BringDriver, ARunStartedDuringTheClaimHoldsTheFork) {
  Driven f;
  // The answer is computed in the middle of the request, so the run appears after the step decided
  // to ask and before it handles the reply. It is inserted only while the table is empty, since
  // the second step asks again and must not add another run.
  f.server->answer = [&f](const std::string&) {
    if (f.text("SELECT count(*) FROM runs") == "0") f.run("run_1", "prj_f", "running");
    return routing::RespOrStop(reply(200, R"({"ours":false})"));
  };
  ASSERT_TRUE(f.step());
  EXPECT_EQ(f.server->requests().size(), 1u);
  // Everything is as before the step: old id, still waiting, no try. The reply `ours: false` is
  // not acted on, and the next step asks again.
  EXPECT_EQ(f.text("SELECT project_id || '|' || state || '|' || tries FROM bring_ins"), "prj_f|waiting|0");
  EXPECT_EQ(f.text("SELECT count(*) FROM projects WHERE id = 'prj_f'"), "1");

  f.seed("UPDATE runs SET status = 'done'");
  ASSERT_TRUE(f.step());
  EXPECT_NE(f.text("SELECT project_id FROM bring_ins"), "prj_f");
}

// A film is announced the first time a step handles it, then only when its card changes; a
// moved film pokes the sync engine.
TEST(BringDriver, CardsAreAnnouncedOnChangeAndAMoveInPokes) {
  Driven f;
  f.server->answer = [](const std::string&) { return routing::RespOrStop(reply(409, "{}")); };
  // Subscribed before the first step, so that its announcement is counted.
  auto rx = f.ctx.hub.subscribe();
  auto announced = [&] { return told(rx); };
  ASSERT_TRUE(f.step());
  EXPECT_EQ(announced(), 1);
  // The refusal set a back-off, and clearing `next_try` lets the next step handle the film again
  // at once. The same refusal does not change the card, so nothing is announced.
  f.seed("UPDATE bring_ins SET next_try = NULL");
  ASSERT_TRUE(f.step());
  EXPECT_EQ(announced(), 0);

  f.seed("UPDATE bring_ins SET failed = 'room', next_try = NULL");
  ASSERT_TRUE(f.step());
  EXPECT_EQ(announced(), 1);

  // The move-in clears the room failure: the card changes again.
  f.seed("UPDATE bring_ins SET state = 'claimed', next_try = NULL");
  ASSERT_TRUE(f.step());
  EXPECT_EQ(f.row("state"), "sending");
  EXPECT_EQ(announced(), 1);
  // Taking the wake-up succeeds once and then finds nothing, so the move left a single poke
  // pending.
  EXPECT_TRUE(f.ctx.sync.wake.try_take());
  EXPECT_FALSE(f.ctx.sync.wake.try_take());
}

TEST(BringMoveIn, TheFilmMovesIntoItsNewFolder) {
  Driven f("prj_f", "claimed");
  f.seed(
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_f', 'S01', 't0', "
      "'t0')");
  auto moved = drive::move_in(f.db, "prj_f", f.ctx.films, files::room);
  ASSERT_TRUE(moved) << moved.error().to_string();
  // The value tells whether the film moved: false is a film held back, which is not an error.
  EXPECT_TRUE(moved.value());
  const fs::path new_dir = f.ctx.films / "f";
  EXPECT_EQ(f.text("SELECT account_id || '|' || dir || '|' || context_path FROM projects"),
            "usr_a|" + new_dir.string() + "|" + (new_dir / "context.md").string());
  EXPECT_EQ(f.row("state || '|' || tries || '|' || COALESCE(next_try, 'null') || '|' || COALESCE(error, 'null') || "
                  "'|' || new_dir"),
            "sending|0|null|null|" + new_dir.string());
  EXPECT_EQ(read_file(new_dir / "images" / "a.png"), "picture");
  // The film's rows are staged under one mutation id made from the claim id, `bring_` plus
  // `clm_1`. The inner query sorts them so that the joined text has a fixed order.
  EXPECT_EQ(f.text("SELECT group_concat(tbl || ':' || row_id, ',') FROM (SELECT tbl, row_id FROM sync_outbox WHERE "
                   "mutation_id = 'bring_clm_1' ORDER BY tbl)"),
            "projects:prj_f,scenes:scn_1");
  // After the move the old picture counts as kept, and `check` gives false for a new file in the
  // old folder.
  EXPECT_TRUE(quorvella_core::bring::keep::kept(f.old_dir / "images" / "a.png"));
  EXPECT_FALSE(quorvella_core::bring::keep::check(f.old_dir / "new.png"));
}

// A change to the old folder after the first copy, before the film switches, still arrives.
TEST(BringMoveIn, AnOldFolderChangeBeforeTheSwitchArrives) {
  Driven f("prj_f", "claimed");
  const fs::path copied = f.ctx.films / "f" / "images" / "a.png";
  // Looks for the copied picture every 250 microseconds, at most 20000 times, or about 5 seconds.
  // After that it writes anyway, so the thread ends even if the copy never shows up.
  std::thread changer([&] {
    // The first copy has landed the picture; the staging and the switch are still to come.
    for (int i = 0; i < 20000 && !fs::exists(copied); ++i) std::this_thread::sleep_for(std::chrono::microseconds(250));
    put(f.old_dir / "images" / "a.png", "picture, edited");
  });
  auto moved = drive::move_in(f.db, "prj_f", f.ctx.films, files::room);
  // Joined before the asserts, because returning from the test with a joinable thread would
  // terminate the program.
  changer.join();
  ASSERT_TRUE(moved && moved.value());
  EXPECT_EQ(read_file(copied), "picture, edited");
}

// A film without a folder gets an empty one; nothing is measured, copied or kept.
TEST(BringMoveIn, AFilmWithoutAFolderGetsAnEmptyOne) {
  Driven f("prj_f", "claimed");
  f.seed("UPDATE bring_ins SET old_dir = NULL");
  bool measured = false;
  // Would report 1 byte needed and none free, so a move that consulted it would be refused as well
  // as set the flag.
  auto room = [&](const fs::path&, const fs::path&) {
    measured = true;
    return files::Room{1, 0};
  };
  auto moved = drive::move_in(f.db, "prj_f", f.ctx.films, room);
  ASSERT_TRUE(moved && moved.value());
  EXPECT_FALSE(measured);
  const fs::path new_dir = f.ctx.films / "f";
  EXPECT_TRUE(fs::is_directory(new_dir) && fs::is_empty(new_dir));
  EXPECT_EQ(f.row("state || '|' || new_dir"), "sending|" + new_dir.string());
  EXPECT_EQ(f.text("SELECT dir FROM projects"), new_dir.string());
}

// Stopped after recording its folder, the move-in reuses it; runs in flight hold it back with
// nothing of the unit of work written.
TEST(BringMoveIn, ARetryReusesTheFolderAndRunsHoldItBack) {
  Driven f("prj_f", "claimed");
  // An empty folder already stands where the film would land by its slug. It must still be empty
  // at the end, which shows that the recorded folder was used instead.
  fs::create_directories(f.ctx.films / "f");
  fs::create_directories(f.dir / "earlier");
  f.seed("UPDATE bring_ins SET new_dir = '" + (f.dir / "earlier").string() + "'");
  // A queued run holds the film back just as a running one does.
  f.run("run_1", "prj_f", "queued");
  auto held = drive::move_in(f.db, "prj_f", f.ctx.films, files::room);
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_FALSE(held.value());
  EXPECT_EQ(f.row("state"), "claimed");
  // The projects row still has no account and still points to the old folder, so the held move
  // changed neither.
  EXPECT_EQ(f.text("SELECT COALESCE(account_id, 'local') || '|' || dir FROM projects"), "local|" + f.old_dir.string());

  f.seed("UPDATE runs SET status = 'done'");
  auto moved = drive::move_in(f.db, "prj_f", f.ctx.films, files::room);
  ASSERT_TRUE(moved && moved.value());
  EXPECT_EQ(f.text("SELECT dir FROM projects"), (f.dir / "earlier").string());
  EXPECT_TRUE(fs::is_empty(f.ctx.films / "f"));
  EXPECT_EQ(read_file(f.dir / "earlier" / "images" / "a.png"), "picture");
}

// The copy must leave 512 MiB free; without it the film waits a minute, no try counted.
TEST(BringMoveIn, NoRoomWaitsAMinute) {
  Driven f("prj_f", "claimed");
  const std::uint64_t spare = std::uint64_t{512} << 20;
  // One byte short of the limit: 100 bytes to copy plus the 512 MiB that must stay free, minus 1.
  std::uint64_t free = 100 + spare - 1;
  // Refers to `free` itself, so raising the variable later changes what the second move is told.
  auto room = [&](const fs::path&, const fs::path&) { return files::Room{100, free}; };
  const std::int64_t now = drive::now_seconds();
  auto refused = drive::move_in(f.db, "prj_f", f.ctx.films, room);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.value());
  const std::int64_t wait = std::stoll(f.row(fmt::format("next_try - {}", now)));
  // `now` was read before the move, so the difference may exceed 60 when the clock ticks in
  // between; two seconds are allowed for that.
  EXPECT_GE(wait, 60);
  EXPECT_LE(wait, 62);
  EXPECT_EQ(f.row("state || '|' || failed || '|' || tries"), "claimed|room|0");
  EXPECT_FALSE(fs::exists(f.ctx.films / "f" / "images"));

  // Exactly the limit is enough. The move goes ahead although `next_try` is still about a minute
  // away, so `move_in` does not look at it when called directly.
  free = 100 + spare;
  auto moved = drive::move_in(f.db, "prj_f", f.ctx.films, room);
  ASSERT_TRUE(moved && moved.value());
  EXPECT_EQ(f.row("state || '|' || COALESCE(failed, 'null')"), "sending|null");
}

// A settled film: nothing waits here, so the account's copy decides.
struct Sending : Driven {
  Sending(const std::string& id = "prj_f") : Driven(id, "sending") {
    seed("UPDATE projects SET account_id = 'usr_a'");
    // The finished run is the row the snapshots below include or leave out.
    run("run_1", id, "done");
  }
  static std::string snapshot(bool with_run, int head = 7) {
    std::string tables = R"([{"table":"projects","rows":[{"row":{"id":"prj_f","name":"F"},"version":1}]})";
    // Without the run the account lacks a row that exists here; with it the account holds the film
    // whole. `head_seq` is the position the later checks compare against.
    if (with_run) tables += R"(,{"table":"runs","rows":[{"row":{"id":"run_1"},"version":2}]})";
    return R"({"tables":)" + tables + R"(],"head_seq":)" + std::to_string(head) + "}";
  }
};

TEST(BringCheck, AFilmTheAccountHoldsWholeIsDone) {
  Sending f;
  f.server->answer = [](const std::string&) { return routing::RespOrStop(reply(200, Sending::snapshot(true))); };
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.row("state || '|' || unsaved || '|' || (done_at IS NOT NULL)"), "done|0|1");
  EXPECT_EQ(f.server->requests(), std::vector<std::string>{"GET /v1/snapshot?project=prj_f"});
}

TEST(BringCheck, AnIdWithReservedCharactersReachesTheServerEncoded) {
  Sending f("prj_&#1");
  // An unsaved film that was checked at head 3 first asks whether the head has moved, so the
  // request is a pull from 3 and not a snapshot.
  f.seed("UPDATE bring_ins SET failed = 'unsaved', checked_head = 3");
  f.server->answer = [](const std::string&) { return routing::RespOrStop(reply(200, R"({"head_seq":3})")); };
  ASSERT_TRUE(f.check("prj_&#1"));
  // Unencoded, `&` would begin another query parameter and `#` would cut off the rest of the
  // address as a fragment. They must arrive as `%26` and `%23`.
  EXPECT_EQ(f.server->requests(), std::vector<std::string>{"GET /v1/pull?project=prj_%26%231&since=3&limit=1"});
}

TEST(BringCheck, RefusedChangesMarkTheFilmUnsavedWithoutAsking) {
  Sending f;
  // One refused change is enough: the film is marked unsaved with a count of 1 and a try is
  // counted, and since the answer is already known here no request is made.
  f.seed(
      "INSERT INTO sync_rejected (at, project_id, tbl, row_id, op, reason) VALUES ('t', 'prj_f', 'scenes', "
      "'scn_1', 'update', 'changed')");
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.row("state || '|' || failed || '|' || unsaved || '|' || tries"), "sending|unsaved|1|1");
  EXPECT_TRUE(f.server->requests().empty());
}

TEST(BringCheck, WhatIsStillWaitingHereHoldsTheCheck) {
  Sending f;
  // A change still in the outbox has not reached the account, so a comparison now would find it
  // lacking. The check waits without counting a try.
  f.seed(
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id) VALUES ('m', "
      "'you', 'runs', 'run_1', 'update', '{}', 't', 'prj_f')");
  ASSERT_TRUE(f.check());
  EXPECT_TRUE(f.server->requests().empty());
  EXPECT_EQ(f.row("state || tries"), "sending0");
}

// Lacking rows are staged again three times; then the film is unsaved at the account's head and
// looked at again only once that head moves.
TEST(BringCheck, LackingRowsAreResentThenTheFilmWaitsForTheHeadToMove) {
  Sending f;
  std::string answer = Sending::snapshot(false);
  // Pulls report only the head, still at 7; the other requests get a snapshot without the run.
  f.server->answer = [&](const std::string& path) {
    if (path.starts_with("/v1/pull")) return routing::RespOrStop(reply(200, R"({"head_seq":7})"));
    return routing::RespOrStop(reply(200, answer));
  };
  // Each round finds `run_1` lacking, raises `resent` by one and stages the row again with the
  // origin `system`. No try is counted yet.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(f.check());
    EXPECT_EQ(f.row("resent || '|' || tries || '|' || COALESCE(failed, 'null')"), std::to_string(i) + "|0|null");
    EXPECT_EQ(f.text("SELECT group_concat(origin || ':' || tbl || ':' || row_id) FROM sync_outbox"),
              "system:runs:run_1");
    // A row left in the outbox would hold the next check back before it asked the server.
    f.seed("DELETE FROM sync_outbox");  // the engine sent them
  }
  // With three resends used up, the fourth check stops staging. It records one unsaved row and the
  // head it saw, 7, and counts the first try.
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.row("failed || '|' || unsaved || '|' || checked_head || '|' || tries"), "unsaved|1|7|1");

  // The head has not moved: a back-off, no snapshot.
  const std::size_t before = f.server->requests().size();
  f.seed("UPDATE bring_ins SET next_try = NULL");
  ASSERT_TRUE(f.check());
  auto asked = f.server->requests();
  // Exactly one more request, the pull: an unchanged head saves fetching the snapshot.
  ASSERT_EQ(asked.size(), before + 1);
  EXPECT_EQ(asked.back(), "GET /v1/pull?project=prj_f&since=7&limit=1");
  EXPECT_EQ(f.row("tries"), "2");

  // It moved and the rows came: done.
  f.server->answer = [&](const std::string& path) {
    // Head 9 is past the recorded 7, so the check goes on to the snapshot, which now contains the
    // run.
    if (path.starts_with("/v1/pull")) return routing::RespOrStop(reply(200, R"({"head_seq":9})"));
    return routing::RespOrStop(reply(200, Sending::snapshot(true, 9)));
  };
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.row("state || '|' || COALESCE(failed, 'null')"), "done|null");
}

TEST(BringCheck, AFailedSnapshotWritesNothing) {
  Sending f;
  // No answer is scripted, so the snapshot request ends as offline. That tells nothing about the
  // rows, so neither a try nor a resend is counted.
  ASSERT_TRUE(f.check());
  EXPECT_EQ(f.row("state || '|' || tries || '|' || resent"), "sending|0|0");
  EXPECT_EQ(f.server->requests(), std::vector<std::string>{"GET /v1/snapshot?project=prj_f"});
}

// The server's row ids are built as this computer builds them, composite keys as json_array.
TEST(BringCheck, ServerKeysMatchTheLocalIds) {
  quorvella_test::bring::Fixture f;
  // Built by SQLite itself, so the test compares the exact text, spacing included, that a local
  // composite key has.
  const std::string local_composite = f.text("SELECT json_array('run_1', 2)");
  auto keys = drive::server_keys(qjson::parse_strict(R"({"head_seq":1,"tables":[
      {"table":"run_references","rows":[{"row":{"run_id":"run_1","position":2,"image_id":"img_1"}}]},
      {"table":"scenes","rows":[{"row":{"id":"scn_1"}},{"row":{"id":5}},{"row":{}},{"nothing":1},7]},
      {"table":"conversations","rows":[{"row":{"id":"cnv_1"}}]},
      {"table":"not_synced","rows":[{"row":{"id":"x"}}]},
      {"rows":[]}]})")
                                     .value());
  // A numeric id becomes its text, `5`, and a row without an id gives `null`. Entries without a
  // `row` object, the table without a name, `conversations` and the unknown table give no keys.
  EXPECT_EQ(keys, (quorvella_core::bring::rows::Keys{
                      {"run_references", local_composite}, {"scenes", "scn_1"}, {"scenes", "5"}, {"scenes", "null"}}));
  // A reply that is not an object gives an empty set instead of failing.
  EXPECT_TRUE(drive::server_keys(qjson::parse_strict("[1]").value()).empty());
}

// Started with the sync engine, the driver steps at once, then sleeps until a bring-in change
// or a change of account wakes it; its own announcements don't.
TEST(BringDriver, TheLoopWakesForBringInsAndAChangeOfAccount) {
  quorvella_test::bring::Fixture f;
  f.sign_in("usr_a");
  f.film("prj_a");
  f.film("prj_b");
  quorvella_core::runtime::Runtime rt(2);
  auto server = std::make_shared<Scripted>();
  // Each claim is refused, so a film keeps waiting and the requests alone show whether the driver
  // woke.
  server->answer = [](const std::string&) { return routing::RespOrStop(reply(409, "{}")); };
  quorvella_core::api::Core core{
      f.db,
      quorvella_core::hub::Hub(),
      quorvella_core::runs::Runner(f.db, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
      nullptr,
      f.dir / "account",
      quorvella_core::variants::start(f.db, 0),
      false,
      nullptr,
      nullptr,
      &rt};
  // Set before `start`, because the driver steps at once and needs a server to ask.
  core.handle = quorvella_core::sync::worker::Handle{server, nullptr, {}, nullptr, nullptr};
  drive::start(core);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first step found nothing

  auto claims_of = [&](const std::string& id) {
    int n = 0;
    // Adds 1 for each kept request whose body names this film; the closing quote keeps `prj_a`
    // from matching a longer id.
    for (const std::string& r : server->requests()) n += r.find("\"project\":\"" + id + "\"") != std::string::npos;
    return n;
  };
  auto soon = [&](const std::string& id) {
    // Polls up to 100 times at 50 ms, so about 5 seconds, and returns as soon as a claim is seen.
    for (int i = 0; i < 100 && claims_of(id) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return claims_of(id) > 0;
  };
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_a', 'usr_a', 'clm_a', "
      "'t0')");
  // An event that names a film has the form of the driver's own announcements and must not wake
  // it, or it would wake itself. The one with an empty id below does.
  core.hub.send(quorvella_core::hub::events::BringIn{"prj_a"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(claims_of("prj_a"), 0);
  core.hub.send(quorvella_core::hub::events::BringIn{""});
  EXPECT_TRUE(soon("prj_a"));

  // Finished, it goes idle again; another account's film waits for the change of account.
  f.seed("UPDATE bring_ins SET state = 'done'");
  // This film belongs to `usr_b` while `usr_a` is signed in, so it is not this account's to claim
  // yet.
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_b', 'usr_b', 'clm_b', "
      "'t1')");
  // Longer than the 2-second back-off set by the refused claim, so a wake-up still due for `prj_a`
  // has passed before the account changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  f.sign_in("usr_b");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Signing in changes only the stored account; the sleeping driver notices it once the event
  // below is sent.
  EXPECT_EQ(claims_of("prj_b"), 0);
  core.hub.send(quorvella_core::hub::events::AccountChanged{});
  EXPECT_TRUE(soon("prj_b"));
}

}  // namespace
}  // namespace driver_test
