// Films and the account taken whole: answered rows a slice or a finished snapshot has passed
// leave the outbox and let their held values through, the account's per-person rows written
// around what still waits here and named by their key arrays, rows whose parent never comes, a
// snapshot cut short that converges when it runs again, slices that a long list of changes
// waiting here or a busy writer doesn't shrink to one row each, and a film first seen beside a
// file of its name.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/positions.hpp"
#include "core/sync/worker/pull.hpp"
#include "core/sync/worker/snapshot.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"
#include "tests/support/log_capture.hpp"

// Named, so its helpers never meet those of the files built in the same unit.
namespace snapshot_checks_test {
namespace {

namespace worker = quorvella_core::sync::worker;
namespace apply = quorvella_core::sync::apply;
namespace qjson = quorvella_base::json;
namespace qs = quorvella_schema;
using quorvella_core::Result;
using quorvella_test::SyncDb;
using worker::Position;
using worker::Stop;

boost::json::value parsed(const std::string& text) { return qjson::parse_strict(text).value(); }

Position at(const SyncDb& s, const std::string& history) { return worker::cursor(s.d, "user-1", history).value(); }

TEST(SnapshotChecks, AnsweredRowsASliceOrASnapshotHasPassedGoAndLetTheirHeldValuesThrough) {
  struct Case {
    std::string step;   // "slice": a pulled page ending at `seq`; "finish": a snapshot at head `seq`
    std::int64_t seq;   // the row was answered at 4; a value pulled at 5 is held behind it
    std::string outbox, title, held;
  };
  const std::vector<Case> cases{
      {"slice", 4, "", "Pulled", ""},
      {"slice", 3, "4", "Mine", "title|\"Pulled\"|5"},
      {"finish", 4, "", "Pulled", ""},
      {"finish", 3, "4", "Mine", "title|\"Pulled\"|5"},
  };
  for (const Case& c : cases) {
    SyncDb s;
    s.pulled("UPDATE scenes SET title = 'Mine'");
    s.put("scenes", "scn_a", "update", R"({"title":"Mine"})");
    s.pulled("UPDATE sync_outbox SET batch_id = 'bat_1', sent_at = 't', reply_seq = 4");
    ASSERT_TRUE(quorvella_test::in_pull(s.d, [](const auto& conn) {
      return apply::hold(conn, "scenes", "scn_a", "title", boost::json::value("Pulled"), 5);
    }));
    const std::string what = c.step + " at " + std::to_string(c.seq);
    if (c.step == "slice") {
      const boost::json::array page{boost::json::object{
          {"seq", c.seq}, {"entity", "scenes"}, {"entity_id", "scn_a"}, {"op", "update"},
          {"row", boost::json::object{{"code", "S06"}}}}};
      auto slice = worker::apply_slice(s.d, "user-1", std::string("prj_a"), page, 0);
      ASSERT_TRUE(slice) << slice.error().to_string();
      EXPECT_EQ(s.query("SELECT code FROM scenes"), "S06") << what;
    } else {
      auto done = worker::snapshot_finish(s.d, "user-1", "prj_a", c.seq);
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(at(s, "prj_a"), (Position{c.seq, c.seq, false})) << what;
    }
    EXPECT_EQ(s.query("SELECT reply_seq FROM sync_outbox"), c.outbox) << what;
    EXPECT_EQ(s.query("SELECT title FROM scenes"), c.title) << what;
    EXPECT_EQ(s.query("SELECT col, value, seq FROM sync_held"), c.held) << what;
  }
}

TEST(SnapshotChecks, TheAccountsRowsComeWholeAroundWhatStillWaitsHere) {
  const std::string answer = R"({"snapshot":true,"tables":[{"table":"user_settings","rows":[
      {"row":{"user_id":"user-1","key":"a","value":"srv-a"},"version":3},
      {"row":{"user_id":"user-1","key":"b","value":"srv-b"},"version":4},
      {"row":{"user_id":"user-1","key":"c","value":"srv-c"},"version":5,"project_id":"prj_a"},
      {"row":{"user_id":"user-1","key":"e","value":"srv-e"},"version":6},
      {"row":{"user_id":"user-1","key":"f","value":"srv-f"},"version":8},
      {"row":{"user_id":"user-1","value":"no key"},"version":7},
      {"row":"not a row"}]},
    {"table":"nonesuch","rows":[{"row":{"id":"x"},"version":1}]}],"head_seq":HEAD})";
  struct Case {
    std::int64_t head;
    Position after;  // the account's position was (2, 2)
    std::string rows, outbox;
  };
  const std::vector<Case> cases{
      // The snapshot holds "f"'s change, answered at 5: it leaves the outbox and the server's row is written.
      {7, {7, 7, false}, "a|srv-a,b|mine,c|srv-c,d|stays,f|srv-f", R"(["user-1","b"]|update,["user-1","e"]|delete)"},
      {1, {2, 2, false}, "a|srv-a,b|mine,c|srv-c,d|stays,f|mine-f",
       R"(["user-1","b"]|update,["user-1","e"]|delete,["user-1","f"]|update)"},
  };
  for (const Case& c : cases) {
    SyncDb s;
    // "b" has an unsent edit here, "e" an unsent delete, "f" an edit answered at 5; "d" is only here.
    s.pulled("INSERT INTO user_settings (user_id, key, value) VALUES ('user-1', 'a', 'old'), ('user-1', 'b', 'mine'), "
             "('user-1', 'd', 'stays'), ('user-1', 'f', 'mine-f')");
    s.put("user_settings", R"(["user-1","b"])", "update", R"({"value":"mine"})", std::nullopt);
    s.put("user_settings", R"(["user-1","e"])", "delete", std::nullopt, std::nullopt);
    s.put("user_settings", R"(["user-1","f"])", "update", R"({"value":"mine-f"})", std::nullopt);
    s.pulled("UPDATE sync_outbox SET batch_id = 'bat_f', sent_at = 't', reply_seq = 5 WHERE row_id LIKE '%\"f\"]'");
    ASSERT_TRUE(quorvella_test::in_pull(s.d, [](const auto& conn) { return worker::set_cursor(conn, "user-1", "", 2); }));
    std::string text = answer;
    text.replace(text.find("HEAD"), 4, std::to_string(c.head));

    auto touched = worker::user_snapshot(s.d, "user-1", parsed(text));
    ASSERT_TRUE(touched) << touched.error().to_string();
    EXPECT_EQ(s.query("SELECT key, value FROM user_settings ORDER BY key"), c.rows) << c.head;
    EXPECT_EQ(s.query("SELECT count(*) FROM sync_held"), "0") << c.head;
    EXPECT_EQ(s.query("SELECT row_id, op FROM sync_outbox ORDER BY seq"), c.outbox) << c.head;
    auto version = [&](const std::string& key) {
      return apply::version(*s.d.read(), "user_settings", R"(["user-1",")" + key + R"("])").value();
    };
    EXPECT_EQ(version("a"), 3);
    EXPECT_EQ(version("b"), std::nullopt);
    EXPECT_EQ(version("c"), 5);
    EXPECT_EQ(at(s, ""), c.after) << c.head;
    // Written rows are announced by their film, or as the account's own.
    EXPECT_TRUE(touched.value().rows.contains(std::optional<std::string>("prj_a")));
    EXPECT_TRUE(touched.value().rows.contains(std::nullopt));
  }
}

// Rows of the account's answer are named by the array of their key values, a single column's
// too, so a film's row that comes this way keeps its version apart from the film's own history.
// A row with an unsafe path part is left out as in every other pulled row.
TEST(SnapshotChecks, TheAccountsAnswerNamesRowsByTheirKeyArrayAndLeavesUnsafePathsOut) {
  SyncDb s;
  auto upload = [](const std::string& id, const std::string& hash) {
    return fmt::format(R"({{"row":{{"id":"{}","project_id":"prj_a","path":"uploads/{}.png","sha256":"{}",)"
                       R"("purpose":"reference","created_at":"t"}},"version":4}})",
                       id, hash, hash);
  };
  const std::string answer =
      R"({"snapshot":true,"head_seq":9,"tables":[{"table":"scenes","rows":[{"row":{"id":"scn_u","project_id":"prj_a",)"
      R"("code":"S77","created_at":"t"},"version":9,"project_id":"prj_a"}]},{"table":"uploads","rows":[)" +
      upload("up_ok", "ab12") + "," + upload("up_out", "../../x") + "]}]}";

  auto touched = worker::user_snapshot(s.d, "user-1", parsed(answer));
  ASSERT_TRUE(touched) << touched.error().to_string();
  EXPECT_EQ(s.query("SELECT code FROM scenes WHERE id = 'scn_u'"), "S77");
  EXPECT_EQ(s.query("SELECT row_id, version FROM sync_versions WHERE tbl = 'scenes'"), R"(["scn_u"]|9)");
  EXPECT_EQ(s.query("SELECT id FROM uploads"), "up_ok");
  EXPECT_EQ(at(s, ""), (Position{9, 9, false}));
}

// Each slice reads the changes waiting here first. Counted in the slice's budget, a reading longer
// than it left one row a slice: a film taken whole, or a page pulled, paid for it once per row, and
// a computer that had edited for a while took minutes over a snapshot, sending nothing meanwhile.
TEST(SnapshotChecks, ASliceWhoseReadingOfTheWaitingChangesOutlastsItsBudgetStillTakesItsRows) {
  SyncDb s;
  // Changes waiting here until reading them takes well over the budget, on any machine. The least
  // of three readings: what one costs, not a moment a loaded machine ran something else.
  auto reading = [&] {
    auto least = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(apply::pending(*s.d.read(), std::string("prj_a")));
      least = std::min(least, std::chrono::steady_clock::now() - t0);
    }
    return least;
  };
  std::int64_t waiting = 0;
  for (std::int64_t more = 2000; waiting < 512'000 && reading() < 4 * worker::slice_budget; more *= 2) {
    s.pulled(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id) "
        "SELECT 'mut_' || i, 'you', 'notes', 'nte_' || i, 'update', '{{\"text\":\"x\"}}', 't', 'prj_a' FROM n",
        waiting + 1, waiting + more));
    waiting += more;
  }
  // Half the loop's mark: a reading varies by a few percent from one to the next.
  ASSERT_GE(reading(), 2 * worker::slice_budget) << waiting << " changes waiting";

  constexpr int n = 10;
  auto scene = [](const std::string& id, const std::string& code) {
    return boost::json::object{{"id", id}, {"project_id", "prj_a"}, {"code", code}, {"created_at", "t"}};
  };
  boost::json::array listed, page;
  for (int i = 1; i <= n; ++i) {
    listed.push_back(
        boost::json::object{{"row", scene(fmt::format("scn_s{}", i), fmt::format("S{}", i))}, {"version", i}});
    const std::string id = fmt::format("scn_p{}", i);
    page.push_back(boost::json::object{{"seq", i},
                                       {"entity", "scenes"},
                                       {"entity_id", id},
                                       {"op", "insert"},
                                       {"row", scene(id, fmt::format("P{}", i))}});
  }
  const auto rows = worker::SnapshotRows::of(boost::json::object{
      {"tables", boost::json::array{boost::json::object{{"table", "scenes"}, {"rows", listed}}}}, {"head_seq", n}});
  std::vector<std::size_t> order(rows.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));

  auto sliced = worker::snapshot_slice(s.d, "prj_a", rows, order, 0);
  ASSERT_TRUE(sliced) << sliced.error().to_string();
  EXPECT_EQ(sliced.value().next, order.size()) << "a film taken whole";
  auto pulled = worker::apply_slice(s.d, "user-1", std::string("prj_a"), page, 0);
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_EQ(pulled.value().next, page.size()) << "a page pulled";
  EXPECT_EQ(s.query("SELECT count(*) FROM scenes WHERE id LIKE 'scn_s%' OR id LIKE 'scn_p%'"), std::to_string(2 * n));
}

// A slice that had to wait for the writer still takes its rows: counted in its budget, a writer
// busy elsewhere left one row a slice, on a loaded machine for a whole film.
TEST(SnapshotChecks, ASliceThatWaitedForTheWriterStillTakesItsRows) {
  SyncDb s;
  constexpr int n = 3;
  boost::json::array listed, page;
  for (int i = 1; i <= n; ++i) {
    auto scene = [&](const std::string& id) {
      return boost::json::object{{"id", id}, {"project_id", "prj_a"}, {"code", id}, {"created_at", "t"}};
    };
    listed.push_back(boost::json::object{{"row", scene(fmt::format("scn_s{}", i))}, {"version", i}});
    const std::string id = fmt::format("scn_p{}", i);
    page.push_back(boost::json::object{{"seq", i}, {"entity", "scenes"}, {"entity_id", id}, {"op", "insert"},
                                       {"row", scene(id)}});
  }
  const auto rows = worker::SnapshotRows::of(boost::json::object{
      {"tables", boost::json::array{boost::json::object{{"table", "scenes"}, {"rows", listed}}}}});
  std::vector<std::size_t> order(rows.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

  // Another thread holds the writer for three budgets while each slice starts.
  auto behind_a_writer = [&](auto slice) {
    std::promise<void> holding;
    std::thread other([&] {
      auto w = s.d.conn();
      holding.set_value();
      std::this_thread::sleep_for(3 * worker::slice_budget);
    });
    holding.get_future().wait();
    auto sliced = slice();
    other.join();
    return sliced;
  };
  auto sliced = behind_a_writer([&] { return worker::snapshot_slice(s.d, "prj_a", rows, order, 0); });
  // More than the one row a slice always takes; all of them but on a machine stalled meanwhile.
  ASSERT_TRUE(sliced) << sliced.error().to_string();
  EXPECT_GE(sliced.value().next, 2u) << "a film taken whole";
  auto pulled = behind_a_writer([&] { return worker::apply_slice(s.d, "user-1", std::string("prj_a"), page, 0); });
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_GE(pulled.value().next, 2u) << "a page pulled";
}

// A film first seen takes the first name nothing holds: a film's row, a folder, or a plain file
// of the same name. A plain file used to stop the film for good, failing every pull that met it.
TEST(SnapshotChecks, AFilmFirstSeenTakesTheFirstNameNoRowFolderOrFileHolds) {
  SyncDb s;
  const auto films = s.dir / "films";
  std::filesystem::create_directories(films / "shot-3");
  std::ofstream(films / "shot") << "not a film";
  s.pulled("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
           "('prj_2', 'Two', 'shot-2', '/elsewhere/two', '/elsewhere/two/context.md', 't0')");
  const auto answer = parsed(
      R"({"tables":[{"table":"projects","rows":[{"row":{"id":"prj_n","name":"New","slug":"shot"},"version":1}]}]})");

  auto made = worker::make_local_project(s.d, "prj_n", answer, films, "user-1");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(s.query("SELECT slug, dir = '" + (films / "shot-4").string() + "' FROM projects WHERE id = 'prj_n'"),
            "shot-4|1");
  EXPECT_TRUE(std::filesystem::is_directory(films / "shot-4"));
  EXPECT_TRUE(std::filesystem::is_regular_file(films / "shot"));
  EXPECT_EQ(at(s, "prj_n"), (Position{0, 0, true}));
}

struct SnapshotRuns : ::testing::Test, quorvella_test::RelayFixture {
  void SetUp() override { server->add_film("prj_a", "user-1"); }
  std::string pulled() {
    auto stop = quorvella_test::await(rt.executor(), engine->pull_project_as("prj_a", headers()));
    return stop ? worker::debug(*stop) : std::string("done");
  }
  std::string applied(const boost::json::value& answer) {
    auto stop = quorvella_test::await(rt.executor(), engine->apply_snapshot("user-1", "prj_a", answer));
    return stop ? worker::debug(*stop) : std::string("done");
  }
  boost::json::value answer_of(const std::string& path, const std::string& body = {}) {
    std::optional<boost::json::value> sent;
    if (!body.empty()) sent = parsed(body);
    auto got = quorvella_test::await(rt.executor(), engine->call(body.empty() ? "GET" : "POST", path, sent, headers()));
    if (auto* stop = std::get_if<Stop>(&got)) {
      ADD_FAILURE() << worker::debug(*stop);
      return {};
    }
    return std::get<quorvella_core::sync::net::Resp>(got).body;
  }
};

TEST_F(SnapshotRuns, TheAccountBelowTheOldestKeptComesWholeAndWhatItHoldsLeavesTheOutbox) {
  s.pulled("INSERT INTO user_settings (user_id, key, value) VALUES ('user-1', 'k', '1')");
  s.put("user_settings", R"(["user-1","k"])", "insert", R"({"user_id":"user-1","key":"k","value":"1"})", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<worker::Engine::Pushed>(push()));
  ASSERT_EQ(s.query("SELECT reply_seq FROM sync_outbox"), "1");
  server->sync().trim_user("user-1", 1);
  auto stop = quorvella_test::await(rt.executor(), engine->pull_as("user-1", headers()));
  EXPECT_FALSE(stop) << worker::debug(*stop);
  EXPECT_EQ(s.query("SELECT key, value FROM user_settings"), "k|1");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(worker::counts(*s.d.read()).value().pending, 0);
  EXPECT_EQ(at(s, ""), (Position{1, 1, false}));
}

TEST_F(SnapshotRuns, RowsWhoseParentNeverComesAreLeftOutWithAWarningAndTheCursorReachesTheHead) {
  // The answer lists children first, as the relay does (tables by name); nod_2's canvas isn't in it.
  const auto answer = parsed(R"({"tables":[
      {"table":"canvas_nodes","rows":[
        {"row":{"id":"nod_1","canvas_id":"cnv_1","kind":"group","created_at":"t"},"version":2},
        {"row":{"id":"nod_2","canvas_id":"cnv_never","kind":"group","created_at":"t"},"version":3}]},
      {"table":"canvases","rows":[{"row":{"id":"cnv_1","project_id":"prj_a","created_at":"t"},"version":1}]},
      {"table":"scenes","rows":[{"row":{"id":"scn_a","project_id":"prj_a","code":"S04B","created_at":"t0"},"version":4}]}],
    "head_seq":9})");
  quorvella_test::LogCapture log;
  EXPECT_EQ(applied(answer), "done");
  EXPECT_EQ(s.query("SELECT id, canvas_id FROM canvas_nodes"), "nod_1|cnv_1");
  EXPECT_EQ(s.query("SELECT id FROM canvases"), "cnv_1");
  EXPECT_EQ(s.query("SELECT id FROM scenes"), "scn_a");
  EXPECT_EQ(at(s, "prj_a"), (Position{9, 9, false}));
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_deferred"), "0");
  int warned = 0;
  for (const auto& line : log.lines())
    if (line.find("sync: snapshot rows whose parents never came were left out") != std::string::npos &&
        line.find("project=prj_a rows=1") != std::string::npos)
      ++warned;
  EXPECT_EQ(warned, 1);
}

TEST_F(SnapshotRuns, ASnapshotCutShortConvergesWhenItRunsAgain) {
  const auto seeded = answer_of("/v1/mutate", R"({"project":"prj_a","mutation_id":"bat_other","origin":"you",
      "first_sent_at":"2999-01-01T00:00:00.000000000Z","changes":[
      {"entity":"scenes","entity_id":"scn_a","op":"insert","row":{"id":"scn_a","project_id":"prj_a","code":"S07",
       "created_at":"t0"}},
      {"entity":"scenes","entity_id":"scn_b","op":"insert","row":{"id":"scn_b","project_id":"prj_a","code":"S08",
       "created_at":"t1"}},
      {"entity":"canvases","entity_id":"cnv_1","op":"insert","row":{"id":"cnv_1","project_id":"prj_a","created_at":"t"}},
      {"entity":"canvas_nodes","entity_id":"nod_1","op":"insert","row":{"id":"nod_1","canvas_id":"cnv_1",
       "kind":"group","created_at":"t"}}]})");
  ASSERT_EQ(qjson::write(seeded), R"({"first_seq":1,"last_seq":4,"rejected":[]})");
  const auto whole = answer_of("/v1/snapshot?project=prj_a");

  // How far the first run got before the program stopped: the flag, some slices, every slice,
  // the pruning too; never the finish.
  for (int steps = 0; steps <= 3; ++steps) {
    s.pulled("DELETE FROM canvas_nodes; DELETE FROM canvases; DELETE FROM sync_state; DELETE FROM sync_versions;"
             "DELETE FROM scenes WHERE id <> 'scn_a'; UPDATE scenes SET code = 'S04B';"
             "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_x', 'prj_a', 'S99', 't', 't')");
    ASSERT_TRUE(worker::set_snapshot(s.d, "user-1", "prj_a"));
    const auto rows = worker::SnapshotRows::of(whole);
    std::vector<std::size_t> order(rows.rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (steps == 1) {
      const std::vector<std::size_t> first(order.begin(), order.begin() + 2);
      ASSERT_TRUE(worker::snapshot_slice(s.d, "prj_a", rows, first, 0));
    }
    if (steps >= 2) {
      auto sliced = worker::snapshot_slice(s.d, "prj_a", rows, order, 0);
      ASSERT_TRUE(sliced);
      ASSERT_TRUE(worker::snapshot_together(s.d, "prj_a", rows, sliced.value().failed));
    }
    for (const qs::Synced& t : qs::tables()) {
      if (steps < 3 || t.name == "projects" || t.scope == qs::Scope::User) continue;
      ASSERT_TRUE(worker::snapshot_prune(s.d, "prj_a", rows, t));
    }
    // Cut short: the film is still to be taken whole.
    EXPECT_TRUE(at(s, "prj_a").snapshot) << steps;

    EXPECT_EQ(pulled(), "done") << steps;
    EXPECT_EQ(s.query("SELECT id, code FROM scenes ORDER BY id"), "scn_a|S07,scn_b|S08") << steps;
    EXPECT_EQ(s.query("SELECT id, canvas_id FROM canvas_nodes"), "nod_1|cnv_1") << steps;
    EXPECT_EQ(s.query("SELECT id FROM canvases"), "cnv_1") << steps;
    EXPECT_EQ(*apply::version(*s.d.read(), "scenes", "scn_b").value(), 2) << steps;
    EXPECT_EQ(at(s, "prj_a"), (Position{4, 4, false})) << steps;
    EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox") + "," + s.query("SELECT count(*) FROM sync_deferred") + "," +
                  s.query("SELECT count(*) FROM sync_held"),
              "0,0,0")
        << steps;
    // And a run on top of a finished one changes nothing.
    EXPECT_EQ(applied(whole), "done") << steps;
    EXPECT_EQ(s.query("SELECT id, code FROM scenes ORDER BY id"), "scn_a|S07,scn_b|S08") << steps;
    EXPECT_EQ(at(s, "prj_a"), (Position{4, 4, false})) << steps;
  }
}

}  // namespace
}  // namespace snapshot_checks_test
