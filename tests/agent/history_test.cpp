// What the host hands every provider: a history whose tool calls all have results, and events
// read from a stream however its bytes are cut.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/provider.hpp"
#include "agent/stream.hpp"

namespace quorvella_agent_test {
namespace {

namespace json = boost::json;

// Checks the two steps a provider request and its reply depend on: repairing a stored history
// before it is sent, and splitting a reply stream into named events. The two tests share no state;
// one passes hand-built messages through repaired(), the other feeds Sse in two pieces. The
// history has one tool message that answers half its calls and one call with no tool message at
// all.
TEST(History, CallsACutTurnLeftUnansweredGetFailedResults) {
  auto call = [](const char* id) {
    return json::object{{"type", "toolCall"}, {"id", id}, {"name", "list_scenes"}, {"args", json::object{}}};
  };
  json::object result{{"id", "a"}, {"name", "list_scenes"}, {"isError", false}, {"content", json::array{}}};
  json::array results;
  results.push_back(result);
  json::array messages;
  messages.push_back(json::object{{"role", "user"}, {"content", json::array{}}});
  messages.push_back(json::object{{"role", "assistant"}, {"id", "m1"}, {"content", json::array{call("a"), call("b")}}});
  messages.push_back(json::object{{"role", "tool"}, {"results", results}});
  messages.push_back(json::object{{"role", "assistant"}, {"id", "m2"}, {"content", json::array{call("c")}}});
  // Four messages become five. The tool message at index 2 gains a failed result for "b" beside
  // the one for "a", and a new tool message at index 4 answers "c", which ended the history.
  json::array fixed = quorvella_agent::repaired(messages);
  ASSERT_EQ(fixed.size(), 5u);
  const auto& first = fixed[2].at("results").as_array();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].at("id"), "a");
  // The result that was already there keeps its own isError; the added one is marked as failed.
  EXPECT_EQ(first[0].at("isError"), false);
  EXPECT_EQ(first[1].at("id"), "b");
  EXPECT_EQ(first[1].at("isError"), true);
  const auto& last = fixed[4].at("results").as_array();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].at("id"), "c");
  // A whole history is left as it is.
  EXPECT_EQ(quorvella_agent::repaired(json::array(fixed.begin(), fixed.begin() + 3)),
            json::array(fixed.begin(), fixed.begin() + 3));
}

TEST(History, ServerSentEventsSurviveAnyCut) {
  // One comment block that yields no event, then an event with LF endings, one with CRLF and two
  // data lines, and one without a name.
  const std::string stream =
      ": keep-alive\n\nevent: ping\ndata: {\"a\":1}\n\nevent: delta\r\ndata: one\r\ndata: two\r\n\r\ndata: [DONE]\n\n";
  // Cuts run from 1 to size - 1, so both pieces hold bytes, and one cut falls between a CR and its
  // LF. A fresh parser for each cut keeps leftovers out of the next round.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    quorvella_agent::Sse sse;
    std::vector<std::pair<std::string, std::string>> seen;
    auto on = [&](std::string_view name, std::string_view data) {
      seen.emplace_back(name, data);
      return true;
    };
    sse.feed(std::string_view(stream).substr(0, cut), on);
    sse.feed(std::string_view(stream).substr(cut), on);
    ASSERT_EQ(seen.size(), 3u) << cut;
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"ping", "{\"a\":1}"}));
    // Two data lines of one event are joined by a line break, with the CRs gone.
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"delta", "one\ntwo"}));
    EXPECT_EQ(seen[2], (std::pair<std::string, std::string>{"", "[DONE]"}));
  }
}

}  // namespace
}  // namespace quorvella_agent_test
