// The tool-call ledger: reserve, complete, deliveries seen again, and a retry chain's effects.
#include "core/repo/tools.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/agent.hpp"
#include "tests/core/repo/chat_fixture.hpp"
#include "tests/core/repo/fixed_clock.hpp"

namespace {

namespace agent = quorvella_core::repo::agent;
namespace tools = quorvella_core::repo::tools;
namespace reservation = tools::reservation;
namespace json = quorvella_base::json;
using namespace std::chrono_literals;
using std::chrono::March;
using std::chrono::sys_days;
using quorvella_core::Error;
using quorvella_test::refusal;

// Fixture that fills in the usual film, chat, turn, tool and hash, so a test spells out just the
// part that differs. Calling reserve twice with the same id and no other argument therefore plays
// a second delivery of one call.
class Ledger : public quorvella_test::ChatRecords {
 protected:
  // An empty `in` or `project` means the fixture's own chat or film, so neither can be tested as
  // an empty value through this helper. An empty `hash` has no such meaning and reaches the ledger
  // as it is, which the refusal test relies on.
  quorvella_core::Result<tools::ToolReservation> reserve(const std::string& call, const std::string& tool = "create_asset",
                                                         const std::string& turn = "turn_a",
                                                         const std::string& hash = "h1", const std::string& in = "",
                                                         const std::string& project = "") {
    return tools::reserve_tool_call(db(), project.empty() ? f.id : project, in.empty() ? chat : in, turn, call, tool,
                                    hash);
  }
  // Works on the fixture's film only: a call reserved under another film can't be completed
  // through this helper.
  quorvella_core::Result<void> complete(const std::string& call, const boost::json::value& result,
                                        const std::string& in = "") {
    return tools::complete_tool_call(db(), f.id, in.empty() ? chat : in, call, result);
  }
  // Looks the row up by call id alone, without film or chat, so it is of use only while one row
  // carries that id. The "-" stands for SQL NULL, which keeps a missing result apart from a stored
  // JSON null.
  std::string row(const std::string& call) const {
    return q("SELECT turn_id, tool, args_hash, state, IFNULL(result_json, '-') FROM tool_calls WHERE tool_use_id = '" +
             call + "'");
  }
  // A journalled turn of the chat, in the chain of `root` when given.
  std::string turn(const std::optional<std::string>& root = std::nullopt, const std::string& in = "") {
    auto p = agent::prepare_agent_turn(db(), in.empty() ? chat : in, std::nullopt, "s.jsonl", std::nullopt, {},
                                       std::nullopt, root);
    // Throws because a gtest ASSERT can't be used in a function that returns a value.
    if (!p) throw std::runtime_error(p.error().to_string());
    return p.value().turn_id;
  }
};

TEST_F(Ledger, ACompletedCallIsAnsweredFromItsStoredResult) {
  EXPECT_EQ(reserve("call_1").value(), tools::ToolReservation(reservation::Reserved{}));
  const auto result = json::parse_strict(R"({"id": "scn_9", "made": [1, 2.5, "x"], "ok": true})").value();
  ASSERT_TRUE(complete("call_1", result));
  // The ledger stores the result as compact JSON: the spaces of the source text are gone, while
  // key order and 2.5 are kept.
  EXPECT_EQ(row("call_1"), R"(turn_a|create_asset|h1|done|{"id":"scn_9","made":[1,2.5,"x"],"ok":true})");
  // The same id, turn, tool and hash on a done row hands back the parsed result, so the caller has
  // no need to run the tool again.
  EXPECT_EQ(reserve("call_1").value(), tools::ToolReservation(reservation::Completed{result}));

  // A null result is a result.
  ASSERT_TRUE(reserve("call_null"));
  ASSERT_TRUE(complete("call_null", nullptr));
  // The text null in the last column is a stored JSON null; a row with no result would read "-"
  // here.
  EXPECT_EQ(row("call_null"), "turn_a|create_asset|h1|done|null");
  EXPECT_EQ(reserve("call_null").value(), tools::ToolReservation(reservation::Completed{nullptr}));

  // Never completed: uncertain, every time.
  ASSERT_TRUE(reserve("call_2"));
  EXPECT_EQ(reserve("call_2").value(), tools::ToolReservation(reservation::Unfinished{}));
  // Asking again neither completes nor renews the reservation: the second answer equals the first
  // and the row stays pending.
  EXPECT_EQ(reserve("call_2").value(), tools::ToolReservation(reservation::Unfinished{}));
  EXPECT_EQ(row("call_2"), "turn_a|create_asset|h1|pending|-");
}

TEST_F(Ledger, ACallIdReusedForAnotherTurnToolOrArgumentsIsRefused) {
  ASSERT_TRUE(reserve("call_1"));
  // One pending and one done row are kept for comparison, because the refusal has to hold in both
  // states.
  const auto pending = row("call_1");
  ASSERT_TRUE(reserve("call_2"));
  ASSERT_TRUE(complete("call_2", json::parse_strict(R"({"a":1})").value()));
  const auto done = row("call_2");
  // Each case differs from the stored create_asset, turn_a, h1 in exactly one field. H1 and
  // Create_asset differ in letter case alone, so the comparison must be case-sensitive, and an
  // empty hash must not pass as "don't care".
  struct Case {
    const char* tool;
    const char* turn;
    const char* hash;
  } cases[] = {
      {"create_asset", "turn_b", "h1"}, {"create_scene", "turn_a", "h1"}, {"create_asset", "turn_a", "h2"},
      {"create_asset", "turn_a", "H1"}, {"create_asset", "turn_a", ""},   {"Create_asset", "turn_a", "h1"},
  };
  for (const auto& c : cases) {
    for (const char* call : {"call_1", "call_2"}) {
      auto r = reserve(call, c.tool, c.turn, c.hash);
      ASSERT_FALSE(r) << call << " " << c.tool << " " << c.turn << " " << c.hash;
      EXPECT_EQ(refusal(r.error()), "A tool call ID was reused for a different turn, tool, or arguments");
    }
  }
  EXPECT_EQ(row("call_1"), pending);
  EXPECT_EQ(row("call_2"), done);
  // Twelve refused attempts, six cases on two ids, have added no row and, by the two checks above,
  // changed none.
  EXPECT_EQ(q("SELECT COUNT(*) FROM tool_calls"), "2");
}

TEST_F(Ledger, TheSameCallIdInAnotherChatOrFilmIsAnotherCall) {
  ASSERT_TRUE(reserve("call_1"));
  ASSERT_TRUE(complete("call_1", "first"));
  const auto other_chat = new_chat();
  const auto other_film = film("Other").id;
  // Tool, turn and hash all differ from the first call here, yet this is no refusal: the chat is
  // part of what identifies a call, so there is nothing to compare with.
  EXPECT_EQ(reserve("call_1", "lock_image", "turn_z", "h9", other_chat).value(),
            tools::ToolReservation(reservation::Reserved{}));
  // Only the film differs this time, which shows that it is part of the identity as well.
  EXPECT_EQ(reserve("call_1", "create_asset", "turn_a", "h1", chat, other_film).value(),
            tools::ToolReservation(reservation::Reserved{}));
  EXPECT_EQ(reserve("call_1").value(), tools::ToolReservation(reservation::Completed{"first"}));
  // The two pending rows are those of the other chat and the other film; the first call stays done
  // with its own result.
  EXPECT_EQ(q("SELECT COUNT(*) FROM tool_calls WHERE state = 'pending'"), "2");
}

TEST_F(Ledger, AResultIsStoredOnceAndOnlyForAReservation) {
  const std::string gone = "Tool call reservation disappeared before its result was saved";
  // Completing does not create a row: without a reservation it fails and the table stays empty.
  auto never = complete("call_unknown", "x");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(Error::Kind::InvalidState));
  EXPECT_EQ(*never.error().text(), gone);
  EXPECT_EQ(q("SELECT COUNT(*) FROM tool_calls"), "0");

  ASSERT_TRUE(reserve("call_1"));
  ASSERT_TRUE(complete("call_1", "first"));
  // A done row takes no second result. It gives the same error as a missing one, and the first
  // result stays in place.
  auto again = complete("call_1", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(*again.error().text(), gone);
  EXPECT_EQ(row("call_1"), R"(turn_a|create_asset|h1|done|"first")");
}

TEST_F(Ledger, ABrokenStoredResultFailsAndChangesNothing) {
  ASSERT_TRUE(reserve("call_1"));
  ASSERT_TRUE(complete("call_1", "first"));
  // Written straight into the table, because complete takes a parsed value and could not store
  // cut-off JSON. The row stays done, so the next reserve has to read the broken text.
  sql("UPDATE tool_calls SET result_json = '{\"cut\": ' WHERE tool_use_id = 'call_1'");
  const auto before = row("call_1");
  auto bad = reserve("call_1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Json)) << bad.error().to_string();
  EXPECT_EQ(row("call_1"), before);

  // Still done but without a result: this is reported as InvalidState, not as a parse error, and
  // not as Unfinished.
  sql("UPDATE tool_calls SET result_json = NULL WHERE tool_use_id = 'call_1'");
  auto empty = reserve("call_1");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(Error::Kind::InvalidState));
  EXPECT_EQ(*empty.error().text(), "Completed tool call has no result");
}

TEST_F(Ledger, ARetryChainListsWhatHappenedAndWhatMayHave) {
  // Turn a starts the chain and b joins it by naming a as root. The turn `outside` shares the chat
  // but not the chain, and `elsewhere` names the same root from another chat, so the two filters
  // are tested apart.
  const auto a = turn();
  const auto b = turn(a);
  const auto outside = turn();
  const auto other_chat = new_chat();
  const auto elsewhere = turn(a, other_chat);
  // Without a result the call stays pending and counts as uncertain. An ASSERT that fails in here
  // leaves only the lambda, and the test goes on.
  auto call = [&](const std::string& t, const std::string& id, const std::string& tool,
                  const std::optional<std::string>& result, const std::string& in = "") {
    ASSERT_TRUE(reserve(id, tool, t, "h", in));
    if (result) {
      ASSERT_TRUE(complete(id, json::parse_strict(*result).value(), in));
    }
  };
  // A chain without calls gives empty lists, not an error.
  EXPECT_TRUE(tools::completed_effects_for_retry(db(), chat, a).value().empty());
  EXPECT_TRUE(tools::uncertain_effects_for_retry(db(), chat, a).value().empty());

  // With the time held still, call_9, call_2 and call_1 get equal stamps although they are
  // reserved in that order. They come back as 1, 2, 9, so ties follow the call id and not the
  // order of insertion.
  quorvella_test::FixedClock clock(sys_days{2027y / March / 3}, 9h);
  call(b, "call_9", "create_scene", R"({"made":"S02"})");
  call(a, "call_2", "lock_image", R"({"locked":true})");
  call(a, "call_1", "create_asset", R"({"made":"Ada"})");
  call(a, "call_p1", "generate", std::nullopt);
  call(b, "call_p2", "generate", std::nullopt);
  call(a, "call_p3", "add_variant", std::nullopt);
  call(outside, "call_out", "delete_scene", R"(1)");
  call(outside, "call_out_p", "rename", std::nullopt);
  call(elsewhere, "call_else", "delete_scene", R"(2)", other_chat);
  call(elsewhere, "call_else_p", "rename", std::nullopt, other_chat);
  // Sets the time back an hour, so call_8 is reserved last but listed first.
  clock.set(sys_days{2027y / March / 3}, 8h);
  call(b, "call_8", "create_scene", R"({"made":"S01"})");

  std::vector<std::string> got;
  const auto effects = tools::completed_effects_for_retry(db(), chat, a).value();
  for (const auto& [tool, result] : effects) {
    got.push_back(tool + " " + json::write(result));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(create_scene {"made":"S01"})", R"(create_asset {"made":"Ada"})",
                                           R"(lock_image {"locked":true})", R"(create_scene {"made":"S02"})"}));
  // These are tool names, sorted and without repeats: generate is pending in both a and b but
  // appears once.
  EXPECT_EQ(tools::uncertain_effects_for_retry(db(), chat, a).value(),
            (std::vector<std::string>{"add_variant", "generate"}));
  // The chain is named by its first turn only.
  EXPECT_TRUE(tools::completed_effects_for_retry(db(), chat, b).value().empty());

  // A done row without a result fails the whole list; one that doesn't parse too.
  sql("UPDATE tool_calls SET result_json = NULL WHERE tool_use_id = 'call_2'");
  // One bad row among four fails the list, so a retry isn't told of three effects as if they were
  // all. The kind is Db here, while reserve reports a done row without a result as InvalidState.
  auto null = tools::completed_effects_for_retry(db(), chat, a);
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().is(Error::Kind::Db)) << null.error().to_string();
  sql("UPDATE tool_calls SET result_json = 'nope' WHERE tool_use_id = 'call_2'");
  auto broken = tools::completed_effects_for_retry(db(), chat, a);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(Error::Kind::Json)) << broken.error().to_string();
}

TEST_F(Ledger, OfEightDeliveriesAtOnceExactlyOneRunsTheTool) {
  constexpr int threads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string call = fmt::format("call_{}", round);
    // The counters and the call id are captured by reference, so they must outlive the threads;
    // the join below comes before they leave scope.
    std::atomic<int> ready{0};
    std::atomic<int> reserved{0};
    std::atomic<int> unfinished{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        // Each thread waits until all eight have arrived, so that the reservations overlap instead
        // of running one after another.
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        auto r = tools::reserve_tool_call(db(), f.id, chat, "turn_a", call, "generate", "h");
        // A failed reservation is counted nowhere and shows up below as a total short of eight.
        if (!r) return;
        if (std::holds_alternative<reservation::Reserved>(r.value())) reserved.fetch_add(1);
        if (std::holds_alternative<reservation::Unfinished>(r.value())) unfinished.fetch_add(1);
      });
    }
    for (auto& t : pool) t.join();
    // Nobody completes the call, so one Reserved and seven Unfinished account for all eight
    // threads. An error or a Completed answer would break the sum.
    EXPECT_EQ(reserved.load(), 1) << round;
    EXPECT_EQ(unfinished.load(), threads - 1) << round;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM tool_calls"), "20");
}

}  // namespace
