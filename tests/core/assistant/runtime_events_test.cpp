// The host's event lines of a turn into page events, messages, steps, usage and its end.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/core/assistant/runtime_fixture.hpp"

namespace {

using quorvella_test::RuntimeTest;
using boost::json::object;
using boost::json::value;
namespace art = quorvella_core::assistant::runtime;

// Adds the stored token counts to what the fixture can read back, so a test can tell a line that
// only reported usage from one that was dropped.
class HostEvents : public RuntimeTest {
 protected:
  // Sorted by message id, so the result doesn't depend on which line was applied first.
  std::string usage() const {
    return q("SELECT message_id || ' ' || input_tokens || ' ' || output_tokens FROM agent_api_usage ORDER BY message_id");
  }
};

// The rows share one session and one turn, so each is judged against what the rows above it left
// behind. Moving a row or changing its seq can change what the later ones are expected to do.
TEST_F(HostEvents, OneTurnLineByLine) {
  runtime();
  auto s = open(chat);
  const std::string turn = begin(*s);
  // Drains what opening and beginning published, so the first row sees only its own events.
  page();
  struct Row {
    std::string what;
    std::int64_t seq;
    object fields;
    std::vector<std::string> page;  // the page events' types
  };
  // Only names with this prefix become steps: read_file below publishes nothing at its start or at
  // its end.
  const std::string tool = "mcp__quorvella__";
  const std::vector<Row> rows = {
      {"seq 0", 0, {{"event", "delta"}, {"text", "x"}}, {}},
      {"seq -3", -3, {{"event", "delta"}, {"text", "x"}}, {}},
      {"an empty delta", 1, {{"event", "delta"}, {"text", ""}}, {"assistant_delta"}},
      {"the same seq", 1, {{"event", "delta"}, {"text", "x"}}, {}},
      {"a name without the prefix", 2, {{"event", "tool_start"}, {"name", "read_file"}, {"id", "c0"}}, {}},
      {"its end", 3, {{"event", "tool_end"}, {"id", "c0"}}, {}},
      {"a film tool", 4, {{"event", "tool_start"}, {"name", tool + "list_scenes"}, {"id", "c1"}}, {"assistant_step"}},
      {"its id twice", 5, {{"event", "tool_start"}, {"name", tool + "list_scenes"}, {"id", "c1"}, {"args", object{{"x", 1}}}}, {}},
      {"isError as text", 6, {{"event", "tool_end"}, {"id", "c1"}, {"isError", "true"}}, {"assistant_step"}},
      {"a second tool", 7, {{"event", "tool_start"}, {"name", tool + "get_project_context"}, {"id", "c2"}}, {"assistant_step"}},
      {"failing", 8, {{"event", "tool_end"}, {"id", "c2"}, {"isError", true}}, {"assistant_step"}},
      {"text A", 9, {{"event", "assistant"}, {"id", "m1"}, {"text", "A"}}, {"message_added"}},
      {"text AB", 10, {{"event", "assistant"}, {"id", "m1"}, {"text", "AB"}}, {"message_added"}},
      {"text ABC", 11, {{"event", "assistant"}, {"id", "m1"}, {"text", "ABC"}}, {"message_added"}},
      {"another id, the same text", 12, {{"event", "assistant"}, {"id", "m2"}, {"text", " C "}}, {}},
      {"spaces with usage", 13,
       {{"event", "assistant"}, {"id", "m3"}, {"text", "   "}, {"usage", object{{"input", 3}, {"output", 4}, {"estimatedUsd", 0.5}}}},
       {}},
      {"no id, no anchor", 14,
       {{"event", "assistant"}, {"text", "Z"}, {"usage", object{{"input", 1}, {"output", 2}, {"estimatedUsd", 1}}}},
       {"message_added"}},
      {"thinking", 15, {{"event", "assistant"}, {"anchor", "an"}, {"thinking", boost::json::array{"t1"}}}, {"assistant_step"}},
      {"thinking again", 16, {{"event", "assistant"}, {"anchor", "an"}, {"thinking", boost::json::array{"t1", 3, "t2"}}},
       {"assistant_step"}},
      {"an unknown type", 17, {{"event", "whatever"}}, {}},
      {"a lower seq", 5, {{"event", "delta"}, {"text", "late"}}, {}},
  };
  // The clock moves before each row, so a dropped line can't pass the activity check with the time
  // of the row before it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    advance(std::chrono::seconds(1));
    const auto now = art::monotonic_now();
    event(*s, r.seq, r.fields);
    EXPECT_EQ(types(page()), r.page);
    // Every line that is taken counts as activity, even one that publishes nothing, such as the
    // unknown type. The two dropped rows are picked out by their names, so renaming them changes
    // what is expected here.
    EXPECT_EQ(*s->last_activity.locked() == now, r.seq > 0 && r.what != "the same seq" && r.what != "a lower seq");
  }
  EXPECT_EQ(*s->streaming_text.locked(), "");
  // The second start of c1 published nothing, yet its args filled in what the first start lacked,
  // and the call is still listed after its end.
  EXPECT_EQ(s->open_calls.locked()->at("c1").args, value(object{{"x", 1}}));
  // The text "true" is no error flag, so c1 ends as done, while the boolean true makes c2 failed.
  // The second thinking line holds t1, 3 and t2 but adds one step: neither the repeated t1 nor the
  // number makes one.
  EXPECT_EQ(steps(turn), (std::vector<std::string>{"done Checked the scenes", "failed Couldn't read the Brief",
                                                    "done Thinking", "done Thinking"}));
  // Lines with the same id carry the whole text so far, and only the new part is stored: A, AB and
  // ABC under m1 become A, B and C. The " C " of m2 adds no message.
  EXPECT_EQ(said(chat), (std::vector<std::string>{R"(user: {"text":"hi"})", R"(assistant: {"anchor":null,"text":"A"})",
                                                  R"(assistant: {"anchor":null,"text":"B"})",
                                                  R"(assistant: {"anchor":null,"text":"C"})",
                                                  R"(assistant: {"anchor":null,"text":"Z"})"}));
  // The blank text of m3 made no message but its usage is still recorded. The line without an id
  // is recorded under its seq, as seq:14.
  EXPECT_EQ(usage(), "m3 3 4,seq:14 1 2");

  // An older generation's line is dropped.
  line(s->generation - 1, [&] {
    // 30 is above 17, the last seq taken, so only the generation can be why the line is dropped.
    // Seq 18 being taken next shows that 30 was not remembered.
    auto l = envelope(*s, 30);
    l["event"] = "delta";
    l["text"] = "old";
    return l;
  }());
  EXPECT_TRUE(page().empty());

  // Settled as failed with a 429: rate limited.
  event(*s, 18,
        {{"event", "settled"}, {"leaf", "L1"}, {"outcome", "failed"}, {"error", "HTTP 429"},
         {"usage", object{{"used", 10}, {"max", 100}}}});
  const auto ended = page();
  // A single settled line makes all four events. The order matters to the check below, which finds
  // the turn's end at index 2.
  EXPECT_EQ(types(ended), (std::vector<std::string>{"context_usage", "message_added", "turn_ended", "assistant_state"}));
  EXPECT_EQ(ended[2].at("error_class").as_string(), "rate_limited");
  EXPECT_EQ(*s->leaf.locked(), "L1");
  // The journal state says only that the turn failed; the rate limit shows in the page event's
  // error class.
  EXPECT_EQ(journal(turn), "error");
  EXPECT_FALSE(s->busy.load());

  // After its end, the turn's lines find no turn.
  event(*s, 19, {{"event", "delta"}, {"text", "x"}});
  EXPECT_TRUE(page().empty());

  // A failed compaction ends the turn, then asks the host to abort it.
  const std::string second = begin(*s);
  // Seq 1 is taken although the first turn had reached 18: the numbering starts again with each
  // turn.
  event(*s, 1, {{"event", "compaction_error"}});
  EXPECT_EQ(journal(second), "error");
  // The abort reaches the host process in its own time, so its record is polled rather than read
  // once.
  ASSERT_TRUE(quorvella_test::eventually([&] { return !asked("abort").empty(); }));
  EXPECT_EQ(asked("abort")[0].at("turnId").as_string(), second);
  const auto after = page();
  // With fewer than two events the unsigned index below would wrap round.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2].at("message").as_string(), "Couldn't summarize this chat safely");
}

// A burst the loop found queued is applied as the same lines one by one would be: in order, each
// line judged against what the ones before it did.
TEST_F(HostEvents, AQueuedBurstInOneJob) {
  runtime();
  auto s = open(chat);
  const std::string other_chat = new_chat();
  auto t = open(other_chat);
  const std::string turn = begin(*s);
  const std::string other = begin(*t);
  page();
  // The envelopes are built here, while both turns are still running, so every line of a chat
  // names its open turn even if an earlier line in the burst ends it.
  auto at = [&](const art::Session& x, std::int64_t seq, object fields) {
    object l = envelope(x, seq);
    for (auto& [k, v] : fields) l.insert_or_assign(k, v);
    return art::AssistantRuntime::HostLine{x.generation, std::move(l)};
  };
  std::vector<art::AssistantRuntime::HostLine> burst;
  burst.push_back(at(*s, 1, {{"event", "tool_start"}, {"name", "mcp__quorvella__list_scenes"}, {"id", "c1"}}));
  burst.push_back(at(*t, 1, {{"event", "delta"}, {"text", "b"}}));
  burst.push_back(at(*s, 2, {{"event", "tool_end"}, {"id", "c1"}}));
  // Seq 2 was used by the tool_end just before, so this text must not become a message.
  burst.push_back(at(*s, 2, {{"event", "assistant"}, {"id", "m1"}, {"text", "seq 2 again"}}));
  // A line of another generation is dropped without using up its seq: the settled line below is
  // also number 3 and must still be taken.
  burst.push_back({s->generation + 7, at(*s, 3, {{"event", "delta"}, {"text", "another host"}}).line});
  // Seq and message ids are counted per session, so the 2 and m1 used by the first chat don't hide
  // this line.
  burst.push_back(at(*t, 2, {{"event", "assistant"}, {"id", "m1"}, {"text", "B"}}));
  burst.push_back(at(*s, 3, {{"event", "settled"}, {"outcome", "done"}}));
  burst.push_back(at(*s, 4, {{"event", "assistant"}, {"id", "m2"}, {"text", "after the end"}}));
  wait(ar->on_host_events(std::move(burst)));
  // The events of the two chats come out interleaved, in burst order and not grouped by chat. The
  // last two are the end of the first chat's turn.
  EXPECT_EQ(types(page()), (std::vector<std::string>{"assistant_step", "assistant_delta", "assistant_step",
                                                     "message_added", "turn_ended", "assistant_state"}));
  EXPECT_EQ(steps(turn), (std::vector<std::string>{"done Checked the scenes"}));
  EXPECT_EQ(journal(turn), "done");
  EXPECT_EQ(said(chat).size(), 1u);
  EXPECT_EQ(said(other_chat).back(), R"(assistant: {"anchor":null,"text":"B"})");
  // The settled line ended only its own chat's turn.
  EXPECT_TRUE(t->busy.load());
}

// The message of the failing line is written even though its usage is refused, so "also" is kept
// and the failure is told in a notice after it.
TEST_F(HostEvents, AFailedWriteEndsTheTurnAsCrashed) {
  runtime();
  auto s = open(chat);
  const std::string turn = begin(*s);
  event(*s, 1, {{"event", "assistant"}, {"id", "m1"}, {"text", "kept"}});
  // A negative count is refused by the usage records: a failed write.
  event(*s, 2, {{"event", "assistant"}, {"id", "m2"}, {"text", "also"}, {"usage", object{{"input", -1}, {"output", 1}, {"estimatedUsd", 0}}}});
  EXPECT_TRUE(s->save_failed.load());
  // The failed save makes the runtime give up this host; the exit reported next names the
  // session's generation, which by then is no longer the current one.
  ASSERT_TRUE(quorvella_test::eventually([&] { return wait(ar->host().current_generation()) != s->generation; }));
  wait(ar->on_host_exit(s->generation));
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_EQ(said(chat).size(), 4u);  // hi, kept, also, the notice
  EXPECT_NE(said(chat).back().find("Could not save the assistant response"), std::string::npos);
  EXPECT_FALSE(ar->session_of(chat));
}

// Each case spoils one field of a valid envelope. The host is given up each time, so every round
// opens the chat and begins a turn anew.
TEST_F(HostEvents, BadEnvelopesEndTheTurnsOfTheirGeneration) {
  runtime();
  for (const auto& [what, change] : std::vector<std::pair<std::string, object>>{
           {"version 2", {{"version", 2}}},
           {"version 1.0", {{"version", 1.0}}},
           {"chatId a number", {{"chatId", 7}}},
           {"seq 2.5", {{"seq", 2.5}}}}) {
    SCOPED_TRACE(what);
    auto s = open(chat);
    const std::string turn = begin(*s);
    page();
    auto l = envelope(*s, 1);
    l["event"] = "delta";
    l["text"] = "x";
    for (const auto& [k, v] : change) l[k] = v;
    line(s->generation, l);
    // A line whose chatId is a number names no chat, so the session is found by the generation the
    // line came from.
    EXPECT_TRUE(s->host_invalid.load());
    ASSERT_TRUE(quorvella_test::eventually([&] { return wait(ar->host().current_generation()) != s->generation; }));
    wait(ar->on_host_exit(s->generation));
    const auto events = page();
    // The notice and the turn's end come first, then two states, of which the last says the host
    // is stopped.
    EXPECT_EQ(types(events), (std::vector<std::string>{"message_added", "turn_ended", "assistant_state", "assistant_state"}));
    EXPECT_EQ(events[1].at("error_class").as_string(), "protocol");
    EXPECT_EQ(events[1].at("message").as_string(), "The agent host sent an invalid event");
    EXPECT_EQ(events[3].at("state").as_string(), "stopped");
    EXPECT_EQ(journal(turn), "crashed");
  }
}

}  // namespace
