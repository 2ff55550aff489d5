// The built agent host against the fake provider: the line protocol, a turn per provider, film
// calls, Stop, sessions that survive a kill, and the failures the program classifies.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/assistant/runtime/runtime.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/support/command.hpp"

namespace quorvella_agent_test {
namespace {

using quorvella_core::assistant::runtime::AssistantRuntime;
using quorvella_core::assistant::runtime::class_text;
using namespace quorvella_test;

// Drives the built host over its line protocol while a scripted fake stands in for the providers,
// then checks the lines that came out and the requests the fake took. A typical test starts the
// host, scripts the answers, opens a chat, sends execute and reads with run_turn up to the settled
// event. The script has to be in place before execute, as the host may call the provider at once.
// Error texts also go through the program's own classifier, so the host's wording and the
// program's classes are held together here.
std::string classify(const std::string& text) { return std::string(class_text(AssistantRuntime::classify_error(text))); }

// OpenAI and OpenRouter share the chat builders; the flag tells the builder when the answer is
// OpenRouter's. A provider name not listed here falls through to the chat form.
ProviderAnswer text_for(const Api& api, const std::vector<std::string>& pieces) {
  if (api.provider == "anthropic") return anthropic::text(pieces);
  if (api.provider == "google") return google::text(pieces);
  return chat::text(pieces, api.provider == "openrouter");
}

// The ids written here have to match those call_key() returns, or the callId checks fail. The
// Anthropic answer also says "Let me look." before its call, so that turn's text begins before the
// tool runs.
ProviderAnswer tool_for(const Api& api, const std::string& name, const std::string& args) {
  if (api.provider == "anthropic") return anthropic::tool_use("toolu_01", name, args, 3, "Let me look.");
  if (api.provider == "google") return google::function_call(name, args);
  return chat::tool_call("call_01", name, args, 3);
}

// The id the host gives the provider's first tool call of a turn.
std::string call_key(const Api& api) {
  // Anthropic and chat ids are the ones scripted in tool_for(). The Google builder is given no id,
  // so the host's own "0" is expected there.
  if (api.provider == "anthropic") return "toolu_01";
  if (api.provider == "google") return "0";
  return "call_01";
}

const Api anthropic_api{"anthropic", "claude-fable-5-1"};
const Api openai_api{"openai", "gpt-4.1"};

TEST_F(AgentTest, AnswersTheProtocolsPlainRequests) {
  start();
  auto hello = request("hello");
  EXPECT_EQ(hello.at("ok"), true);
  EXPECT_EQ(hello.at("value").at("protocol"), 1);

  auto models = request("models");
  ASSERT_EQ(models.at("ok"), true);
  // Ids are gathered in a set per provider, so the checks below ask for presence and leave order
  // and further models open. A provider missing from the reply gives an empty set and a failed
  // check, not an exception.
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& entry : models.at("value").as_array()) {
    for (const auto& m : entry.at("models").as_array()) {
      ids[std::string(entry.at("provider").as_string())].emplace(m.at("id").as_string());
      EXPECT_TRUE(m.as_object().contains("inputUsdPerMTok"));
      EXPECT_TRUE(m.as_object().contains("outputUsdPerMTok"));
    }
  }
  EXPECT_TRUE(ids["anthropic"].contains("claude-fable-5-1"));
  EXPECT_TRUE(ids["anthropic"].contains("claude-haiku-4-5"));
  EXPECT_TRUE(ids["openai"].contains("gpt-4.1-mini"));
  EXPECT_TRUE(ids["google"].contains("gemini-2.5-flash-lite"));
  EXPECT_TRUE(ids["openrouter"].contains("anthropic/claude-haiku-4.5"));

  auto unknown = request("rewind");
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_TRUE(unknown.at("error").is_string());

  // A turn for a chat without a session can't run.
  auto orphan = request("execute", {{"chatId", "nobody"}, {"turnId", "t1"}, {"turnContext", json::object{}}});
  EXPECT_EQ(orphan.at("ok"), false);
  EXPECT_EQ(orphan.at("code"), "session_unavailable");

  auto bye = request("shutdown");
  EXPECT_EQ(bye.at("ok"), true);
  auto status = host->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  // The status is the raw wait status: WIFEXITED tells a normal end from a signal, and WEXITSTATUS
  // means something after that test alone.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Closing the input with a chat still open must end the process by itself within five seconds. The
// check asks for a normal end and leaves the exit code open.
TEST_F(AgentTest, EndsWithItsInput) {
  start();
  open("c1", anthropic_api);
  host->close_input();
  auto status = host->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
}

// Runs the same test body for several providers, with the fixture's host and fake made anew for
// each run.
class PerProvider : public AgentTest, public ::testing::WithParamInterface<Api> {};

// The basic contract of a turn: deltas that join to the full text, one assistant event, one
// settled event, rising sequence numbers, and a leaf that matches the session's anchor. The pieces
// are split inside a word to show that joining adds nothing between them.
TEST_P(PerProvider, StreamsATurnAndSettlesOnce) {
  const Api& api = GetParam();
  start();
  fake.script({text_for(api, {"Hel", "lo ", "there."})});
  auto opened = open("c1", api);
  ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
  execute("c1", "t1", "Say hello.");
  auto turn = run_turn("c1", "t1");

  EXPECT_EQ(turn.text(), "Hello there.");
  ASSERT_EQ(turn.of("assistant").size(), 1u);
  ASSERT_EQ(turn.of("settled").size(), 1u);
  // Starting from 0 makes the first number at least 1. Numbers must rise strictly, but gaps are
  // allowed.
  std::int64_t seq = 0;
  for (const auto& e : turn.events) {
    EXPECT_EQ(e.at("version"), 1);
    EXPECT_GT(e.at("seq").as_int64(), seq);
    seq = e.at("seq").as_int64();
  }
  // Points into turn.events, so the turn has to outlive it. The count asserted above guarantees
  // that the loop finds an event before the pointer is used.
  const json::object* assistant = nullptr;
  for (const auto& e : turn.events) {
    if (e.at("event") == "assistant") assistant = &e;
  }
  EXPECT_EQ(assistant->at("text"), "Hello there.");
  EXPECT_GT(assistant->at("usage").at("input").as_int64(), 0);
  EXPECT_GT(assistant->at("usage").at("estimatedUsd").as_double(), 0.0);
  const json::object& settled = *turn.settled();
  EXPECT_EQ(settled.at("outcome"), "done");
  // The turn ends at the assistant's message, so a later recovery or fork can name this value as
  // its anchor.
  EXPECT_EQ(settled.at("leaf"), assistant->at("anchor"));
  EXPECT_GT(settled.at("usage").at("max").as_int64(), 0);

  // The anchor is where the session now stands.
  auto anchor = request("anchor", {{"chatId", "c1"}});
  EXPECT_EQ(anchor.at("value").at("anchor"), settled.at("leaf"));

  // The key only in its header: never in the body, the address or the host's logs.
  auto requests = fake.requests();
  // Asserted, not expected, because the next line indexes the list.
  ASSERT_EQ(requests.size(), 1u);
  const ProviderRequest& r = requests[0];
  EXPECT_EQ(r.api, api.provider);
  EXPECT_EQ(r.body.find("provider-test-key"), std::string::npos);
  EXPECT_EQ(r.query.find("provider-test-key"), std::string::npos);
  EXPECT_NE(r.body.find("Say hello."), std::string::npos);
  // Google's address carries the model's name, and its query is compared whole, so a key added
  // there would fail the check.
  if (api.provider == "google") {
    EXPECT_EQ(r.path, "/v1beta/models/" + api.model + ":streamGenerateContent");
    EXPECT_EQ(r.query, "alt=sse");
  }
  EXPECT_EQ(host->stderr_text().find("provider-test-key"), std::string::npos);
}

// Follows one tool call through both sides: the provider's call becomes a film line, the test's
// answer becomes a tool_end event, and a second provider request carries the result. Two answers
// are scripted because the turn makes two requests.
TEST_P(PerProvider, AToolCallBecomesAFilmLineAndItsAnswerGoesBack) {
  const Api& api = GetParam();
  start();
  fake.script({tool_for(api, "list_scenes", R"({"filter":"all"})"), text_for(api, {"Two scenes."})});
  open("c1", api);
  execute("c1", "t1", "Which scenes?");
  // The callback stands in for the program. Its object becomes the answer line to the film call,
  // and without it the turn would wait for a result.
  auto turn = run_turn("c1", "t1", [](const json::object&) {
    return json::object{{"ok", true},
                        {"value", {{"kind", "json"}, {"value", json::array{{{"code", "S1-STATION"}}, {{"code", "S2"}}}}}}};
  });

  ASSERT_EQ(turn.films.size(), 1u);
  const json::object& film = turn.films[0];
  EXPECT_EQ(film.at("operation"), "list_scenes");
  EXPECT_EQ(film.at("chatId"), "c1");
  EXPECT_EQ(film.at("turnId"), "t1");
  // Chat, turn and the provider's id together make the call's key: "pi:c1:t1:toolu_01" for
  // Anthropic and "pi:c1:t1:0" for Google. Chat and turn are needed because "0" alone would repeat
  // from turn to turn.
  EXPECT_EQ(film.at("callId"), json::value("pi:c1:t1:" + call_key(api)));
  EXPECT_EQ(film.at("args").at("filter"), "all");
  EXPECT_TRUE(film.at("id").is_string());

  auto types = turn.of("");
  // The search for tool_end begins where tool_start was found, so an end that came before its
  // start would fail.
  auto start_at = std::find(types.begin(), types.end(), "tool_start");
  ASSERT_NE(start_at, types.end());
  EXPECT_NE(std::find(start_at, types.end(), "tool_end"), types.end());
  for (const auto& e : turn.events) {
    if (e.at("event") == "tool_start") {
      // Events show the name with the "mcp__quorvella__" prefix, while the film line above carries
      // the bare operation.
      EXPECT_EQ(e.at("name"), "mcp__quorvella__list_scenes");
      EXPECT_EQ(e.at("id"), json::value(call_key(api)));
    }
    if (e.at("event") == "tool_end") {
      EXPECT_EQ(e.at("isError"), false);
      EXPECT_NE(std::string(e.at("text").as_string()).find("S1-STATION"), std::string::npos);
    }
  }
  EXPECT_EQ(turn.settled()->at("outcome"), "done");
  // "Two scenes." has 11 characters, so it must close the text. After Anthropic's "Let me look."
  // the joined text has 23 characters and the match is at 12.
  EXPECT_EQ(turn.text().find("Two scenes."), turn.text().size() - 11);

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("S1-STATION"), std::string::npos) << requests[1].body;
  // The first request lacks the scene code, which shows that the second got it from the film
  // answer.
  EXPECT_EQ(requests[0].body.find("S1-STATION"), std::string::npos);
}

// A film answer of kind "blocks" mixes text and a picture. The same Base64 string has to reach
// each API unchanged, inside that API's own shape.
TEST_P(PerProvider, AToolsPicturesGoBackAsImageParts) {
  const Api& api = GetParam();
  start();
  fake.script({tool_for(api, "view_images", R"({"image_ids":["img-7"]})"), text_for(api, {"A red train."})});
  open("c1", api);
  execute("c1", "t1", "What is in img-7?");
  auto turn = run_turn("c1", "t1", [](const json::object&) {
    return json::object{{"ok", true},
                        {"value",
                         {{"kind", "blocks"},
                          {"content", json::array{{{"text", "img-7"}, {"type", "text"}},
                                                  {{"data", "UElDVFVSRQ=="}, {"mimeType", "image/jpeg"}, {"type", "image"}}}}}}};
  });
  EXPECT_EQ(turn.settled()->at("outcome"), "done");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The picture travels as the API's own image part, not as text.
  const std::string text = requests[1].body;
  // These are matches on the serialised body, so they depend on the order of the keys and on there
  // being no spaces between them. A change in how the host builds the part can fail here though
  // the JSON means the same.
  if (api.provider == "anthropic") {
    EXPECT_NE(text.find(R"("type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"UElDVFVSRQ=="})"),
              std::string::npos);
  } else if (api.provider == "google") {
    EXPECT_NE(text.find(R"("inlineData":{"mimeType":"image/jpeg","data":"UElDVFVSRQ=="})"), std::string::npos);
  } else {
    EXPECT_NE(text.find(R"("url":"data:image/jpeg;base64,UElDVFVSRQ==")"), std::string::npos);
  }
}

// A line break inside a header value would begin another header. The host has to settle the turn
// with an error before it makes a request, and the error has to read as a key problem so that the
// program classes it as auth_expired.
TEST_P(PerProvider, AKeyWithALineBreakSendsNothing) {
  const Api& api = GetParam();
  start();
  open("c1", api, "provider-test-key\nX-Other: 1");
  execute("c1", "t1", "Hello?");
  auto turn = run_turn("c1", "t1");
  const json::object& settled = *turn.settled();
  EXPECT_NE(settled.at("outcome"), "done");
  std::string error(settled.at("error").as_string());
  EXPECT_NE(error.find("API key"), std::string::npos) << error;
  EXPECT_EQ(classify(error), "auth_expired");
  // Checked after the turn has settled, when a request would already have reached the fake.
  EXPECT_TRUE(fake.requests().empty());
}

// The last argument names the runs by provider, as in "StreamsATurnAndSettlesOnce/google".
// GoogleTest needs these names to be unique, so a second model of the same provider would need
// another naming rule.
INSTANTIATE_TEST_SUITE_P(Providers, PerProvider,
                         ::testing::Values(Api{"anthropic", "claude-fable-5-1"}, Api{"openai", "gpt-4.1"},
                                           Api{"openrouter", "anthropic/claude-fable-5.1"},
                                           Api{"google", "gemini-2.5-pro"}),
                         [](const auto& info) { return info.param.provider; });

// The provider streams thinking and text. The joined deltas must equal the text exactly, which
// leaves no room for the thinking there, while the assistant event lists it as an array.
TEST_F(AgentTest, ShowsThinkingInTheAssistantEventOnly) {
  start();
  fake.script({anthropic::thinking("The station comes first.", "Start at the station.")});
  open("c1", anthropic_api);
  execute("c1", "t1", "Where do we start?");
  auto turn = run_turn("c1", "t1");
  EXPECT_EQ(turn.text(), "Start at the station.");
  for (const auto& e : turn.events) {
    if (e.at("event") == "assistant") {
      EXPECT_EQ(e.at("thinking"), json::array{"The station comes first."});
    }
  }
}

// The answer is held for 20 seconds, far longer than the limits below, so the turn can end in time
// through the abort alone.
TEST_F(AgentTest, AbortDuringAHoldIsAnsweredAndClosesTheRequest) {
  start();
  fake.script({anthropic::text({"Never", " seen"}).held(20s)});
  open("c1", anthropic_api);
  execute("c1", "t1", "Take your time.");
  // Without this wait the abort could arrive before the host has called the provider, and the
  // closing of the request would go untested.
  ASSERT_TRUE(fake.wait_requests(1, 5s));
  auto asked = std::chrono::steady_clock::now();
  auto abort = request("abort", {{"chatId", "c1"}, {"turnId", "t1"}}, 2s);
  EXPECT_EQ(abort.at("ok"), true);
  // The reply must not wait for the provider: one second against a hold of twenty.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Lines that came while the abort's reply was awaited were kept, so the settled event is found
  // even if it came first.
  auto turn = run_turn("c1", "t1", {}, 5s);
  ASSERT_NE(turn.settled(), nullptr);
  EXPECT_EQ(turn.settled()->at("outcome"), "interrupted");
  // The index 0 is the first request the fake took. The host has to drop that connection, not
  // leave it open until the hold ends.
  EXPECT_TRUE(fake.wait_closed(0, 5s));

  // The session goes on: the next turn runs.
  fake.script({anthropic::text({"Back."})});
  execute("c1", "t2", "Again.");
  EXPECT_EQ(run_turn("c1", "t2").settled()->at("outcome"), "done");
}

// Here the turn waits on the program, not on the provider, and an abort must end that wait too.
TEST_F(AgentTest, AbortWhileAFilmCallIsOutEndsTheTurn) {
  start();
  fake.script({anthropic::tool_use("toolu_01", "generate", R"({"prompt":"a train"})")});
  open("c1", anthropic_api);
  execute("c1", "t1", "Make a train.");
  std::optional<json::object> film;
  // Read by hand because run_turn() would go on to wait for the settled event. Lines before the
  // film call are dropped; a time-out ends the loop and the assertion below reports it.
  while (auto line = next_line(5s)) {
    if (line->contains("kind") && line->at("kind") == "film") {
      film = *line;
      break;
    }
  }
  ASSERT_TRUE(film.has_value());
  // A null turnId names no turn, and the chat's running turn is still interrupted.
  EXPECT_EQ(request("abort", {{"chatId", "c1"}, {"turnId", nullptr}}).at("ok"), true);
  auto turn = run_turn("c1", "t1", {}, 5s);
  ASSERT_NE(turn.settled(), nullptr);
  EXPECT_EQ(turn.settled()->at("outcome"), "interrupted");
  // A late answer to the call finds nothing waiting and harms nothing.
  host->send(json::object{{"ok", true}, {"replyTo", film->at("id")}, {"value", nullptr}});
  // A reply to a plain request shows that the host read past the late answer and is still running.
  EXPECT_EQ(request("hello").at("ok"), true);
}

// Three hosts in a row use one session file: the first is killed during a tool call, the second
// resumes everything that was written, and the third goes back to the first turn. The fake stays
// up throughout, so its request list grows across them.
TEST_F(AgentTest, AKilledHostLeavesASessionThatResumes) {
  start();
  fake.script({anthropic::text({"First answer."}), anthropic::tool_use("toolu_02", "list_scenes", "{}")});
  auto opened = open("c1", anthropic_api);
  const std::string file(opened.at("value").at("sessionFile").as_string());
  execute("c1", "t1", "First question.");
  // Copied into a value of its own, because the turn returned here is a temporary and ends with
  // this statement.
  const json::value leaf = run_turn("c1", "t1").settled()->at("leaf");
  execute("c1", "t2", "Second question.");
  // Killed while the film call is out: the tool call is written, its result never.
  while (auto line = next_line(5s)) {
    if (line->contains("kind") && line->at("kind") == "film") break;
  }
  host->kill_hard();
  // Waits until the process is gone, so that nothing else writes to the file when the torn line is
  // appended.
  host->wait_exit(5s);
  // As a kill in the middle of a write leaves it.
  {
    std::ofstream torn(file, std::ios::app);
    // No closing quote, brace or line break: the last line can't be parsed, and resuming has to
    // cope with that.
    torn << R"({"id":"torn","message":{"role":"ass)";
  }

  start();
  // Lines kept from the killed host belong to no request of the new one and could be taken for its
  // events.
  kept.clear();
  auto resumed = open("c1", anthropic_api, "provider-test-key", {{"sessionFile", file}});
  ASSERT_EQ(resumed.at("ok"), true) << json::serialize(resumed);
  EXPECT_EQ(resumed.at("value").at("sessionFile"), json::value(file));
  // The anchor lies beyond the first turn's leaf.
  EXPECT_NE(resumed.at("value").at("anchor"), leaf);  // the second turn's entries are kept

  fake.script({anthropic::text({"Resumed."})});
  execute("c1", "t3", "Third question.");
  EXPECT_EQ(run_turn("c1", "t3").settled()->at("outcome"), "done");
  // The last request is the third turn's, and its body shows which history the host rebuilt from
  // the file.
  const std::string body = fake.requests().back().body;
  EXPECT_NE(body.find("First answer."), std::string::npos);
  EXPECT_NE(body.find("Second question."), std::string::npos);
  EXPECT_NE(body.find("The call was cut off."), std::string::npos);  // the cut call answered

  // Recovering to the first turn's leaf forgets the crashed turn.
  start();
  kept.clear();
  // The same file is opened again, now with the first turn's leaf as the place to stand. Later
  // entries may still be in the file, but they must not count as history.
  auto recovered = open("c1", anthropic_api, "provider-test-key", {{"sessionFile", file}, {"recoverAnchor", leaf}});
  ASSERT_EQ(recovered.at("ok"), true) << json::serialize(recovered);
  EXPECT_EQ(recovered.at("value").at("anchor"), leaf);
  fake.script({anthropic::text({"Again."})});
  execute("c1", "t4", "Fourth question.");
  EXPECT_EQ(run_turn("c1", "t4").settled()->at("outcome"), "done");
  // The second question was in the request after the plain resume, so its absence here comes from
  // the recovery.
  EXPECT_EQ(fake.requests().back().body.find("Second question."), std::string::npos);
}

// Two turns give a file with an anchor in its middle. The refused cases then use chat "c2", which
// stays without a session, and the fork that works uses "c3".
TEST_F(AgentTest, WhatCantBeResumedIsSessionUnavailable) {
  start();
  fake.script({anthropic::text({"One."}), anthropic::text({"Two."})});
  auto opened = open("c1", anthropic_api);
  const std::string file(opened.at("value").at("sessionFile").as_string());
  execute("c1", "t1", "First.");
  // The leaf of the first turn has the second turn after it, so a fork at this point has something
  // to leave out.
  const json::value first = run_turn("c1", "t1").settled()->at("leaf");
  execute("c1", "t2", "Second.");
  run_turn("c1", "t2");

  auto missing = open("c2", anthropic_api, "provider-test-key", {{"sessionFile", (dir / "gone.jsonl").string()}});
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("code"), "session_unavailable");
  // The file is good and the anchor unknown: the open is refused, not moved to the end of the
  // session.
  auto no_anchor = open("c2", anthropic_api, "provider-test-key", {{"sessionFile", file}, {"recoverAnchor", "nope"}});
  EXPECT_EQ(no_anchor.at("code"), "session_unavailable");
  auto bad_fork = open("c2", anthropic_api, "provider-test-key",
                       {{"fork", {{"sessionFile", file}, {"anchor", "nope"}}}});
  EXPECT_EQ(bad_fork.at("code"), "session_unavailable");
  // The bad line has a good one after it, so it can't be a write cut short by a kill. A torn last
  // line is accepted on resuming; this one is refused.
  quorvella_test::write_file(dir / "damaged.jsonl", "{\"id\":\"a\"}\nnot json\n{\"id\":\"b\"}\n");
  auto damaged = open("c2", anthropic_api, "provider-test-key", {{"sessionFile", (dir / "damaged.jsonl").string()}});
  EXPECT_EQ(damaged.at("code"), "session_unavailable");

  // A fork copies the parent up to the anchor into a file of its own.
  auto forked = open("c3", anthropic_api, "provider-test-key", {{"fork", {{"sessionFile", file}, {"anchor", first}}}});
  ASSERT_EQ(forked.at("ok"), true) << json::serialize(forked);
  EXPECT_NE(forked.at("value").at("sessionFile"), json::value(file));
  // The copied entries keep their ids, so the parent's anchor is valid in the fork.
  EXPECT_EQ(forked.at("value").at("anchor"), first);
  fake.script({anthropic::text({"Branch."})});
  execute("c3", "t1", "Branch question.");
  run_turn("c3", "t1");
  const std::string body = fake.requests().back().body;
  EXPECT_NE(body.find("First."), std::string::npos);
  // The parent's second turn lies after the anchor and must not reach the provider.
  EXPECT_EQ(body.find("Second."), std::string::npos);

  // Session folders and files are the person's alone.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets the owner read and write; the folder's 0700 adds
  // the right to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A dispose with an old lease is answered with ok but changes nothing, so a late message can't
// close a session opened since. The reply alone doesn't tell the two apart; the anchor request
// after each one does.
TEST_F(AgentTest, DisposesOnlyTheCurrentLease) {
  start();
  open("c1", anthropic_api);
  auto stale = request("dispose", {{"chatId", "c1"}, {"lease", "an-older-lease"}});
  EXPECT_EQ(stale.at("ok"), true);
  EXPECT_EQ(request("anchor", {{"chatId", "c1"}}).at("ok"), true);
  // "lease-c1" has to be the lease the fixture's open() gives chat "c1".
  EXPECT_EQ(request("dispose", {{"chatId", "c1"}, {"lease", "lease-c1"}}).at("ok"), true);
  EXPECT_EQ(request("anchor", {{"chatId", "c1"}}).at("code"), "session_unavailable");
}

// provider × case → the settled text and the class the program gives it.
TEST_F(AgentTest, FailuresSettleWithTheProvidersWordsAndTheirClass) {
  // One row of the table: what the provider answers, a part of the error text that must appear,
  // and the exact class the program derives from that text.
  struct Case {
    Api api;
    ProviderAnswer answer;
    std::string words;  // the settled error holds these
    std::string class_name;
  };
  const Api openrouter{"openrouter", "anthropic/claude-fable-5.1"};
  const Api google_api{"google", "gemini-2.5-pro"};
  // An answer with a failing status gives "Anthropic 401 Unauthorized: type: message"; an error
  // inside a running stream has no status and gives "Anthropic error: type: message". Rows with
  // the same status can differ in class: OpenAI's 429 is rate_limited for a rate limit and
  // usage_limit for a spent quota. So a change to the wording can move a failure into another
  // class.
  std::vector<Case> cases = {
      {anthropic_api, anthropic::error(401, "authentication_error", "invalid x-api-key"),
       "Anthropic 401 Unauthorized: authentication_error: invalid x-api-key", "auth_expired"},
      {anthropic_api,
       anthropic::error(429, "rate_limit_error",
                        "This request would exceed the rate limit for your organization of 50 requests per minute."),
       "rate_limit_error: This request would exceed the rate limit for your organization of 50 requests per minute. "
       "(retry after 30 s)",
       "rate_limited"},
      {anthropic_api,
       anthropic::error(400, "invalid_request_error",
                        "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing."),
       "Anthropic 400 Bad Request: invalid_request_error: Your credit balance is too low", "usage_limit"},
      {anthropic_api, anthropic::error(529, "overloaded_error", "Overloaded"), "overloaded_error: Overloaded", "other"},
      {anthropic_api, anthropic::error_mid_stream("overloaded_error", "Overloaded"),
       "Anthropic error: overloaded_error: Overloaded", "other"},
      {anthropic_api, not_json(anthropic::text({"a", "b"})), "Anthropic sent a stream line that isn't JSON", "other"},
      {anthropic_api, cut(anthropic::text({"a", "b", "c"})), "Anthropic stream was cut off before its end", "other"},
      {openai_api, chat::error(401, "invalid_api_key", "Incorrect API key provided.", "invalid_request_error"),
       "OpenAI 401 Unauthorized: invalid_api_key: Incorrect API key provided.", "auth_expired"},
      {openai_api,
       chat::error(429, "rate_limit_exceeded", "Rate limit reached for gpt-4.1 on tokens per min.", "tokens"),
       "OpenAI 429 Too Many Requests: rate_limit_exceeded: Rate limit reached", "rate_limited"},
      {openai_api,
       chat::error(429, "insufficient_quota",
                   "You exceeded your current quota, please check your plan and billing details.", "insufficient_quota"),
       "OpenAI 429 Too Many Requests: insufficient_quota: You exceeded your current quota", "usage_limit"},
      {openrouter, chat::error(402, "", "Insufficient credits. Add more credits to keep going."),
       "OpenRouter 402 Payment Required: Insufficient credits.", "usage_limit"},
      {openai_api, chat::error(500, "server_error", "The server had an error while processing your request."),
       "OpenAI 500 Internal Server Error: server_error: The server had an error", "other"},
      {openrouter, chat::error_mid_stream(502, "Provider returned error"), "OpenRouter error: 502: Provider returned error",
       "other"},
      {openai_api, not_json(chat::text({"a", "b"})), "OpenAI sent a stream line that isn't JSON", "other"},
      {openai_api, cut(chat::text({"a", "b", "c", "d"})), "OpenAI stream was cut off before its end", "other"},
      {google_api, google::error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key."),
       "Google 400 Bad Request: INVALID_ARGUMENT: API key not valid.", "auth_expired"},
      // Google's words for this status name the quota, and the program classifies by words.
      {google_api, google::error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."),
       "Google 429 Too Many Requests: RESOURCE_EXHAUSTED: Resource has been exhausted", "usage_limit"},
      {google_api, google::error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."),
       "Google 503 Service Unavailable: UNAVAILABLE: The model is overloaded.", "other"},
      {google_api, cut(google::text({"a", "b"})), "Google stream was cut off before its end", "other"},
  };
  start();
  // One host serves the whole table, so a failure that left it damaged would show in a later row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A chat of its own, "row0", "row1" and so on, keeps a failed turn out of the next row's
    // history and lets every row use turn "t1".
    const std::string chat = "row" + std::to_string(i);
    fake.script({c.answer});
    ASSERT_EQ(open(chat, c.api).at("ok"), true);
    execute(chat, "t1", "Hello.");
    auto turn = run_turn(chat, "t1");
    ASSERT_NE(turn.settled(), nullptr) << c.words;
    const json::object& settled = *turn.settled();
    EXPECT_EQ(settled.at("outcome"), "error") << c.words;
    // at() throws on a missing key, so a settled event without an error becomes an empty text that
    // fails with its row number.
    std::string error = settled.contains("error") ? std::string(settled.at("error").as_string()) : "";
    EXPECT_NE(error.find(c.words), std::string::npos) << "row " << i << ": " << error;
    EXPECT_EQ(classify(error), c.class_name) << "row " << i << ": " << error;
    // Provider messages are passed on in the error, and the key must not travel with them.
    EXPECT_EQ(error.find("provider-test-key"), std::string::npos);
  }
  EXPECT_EQ(request("hello").at("value").at("protocol"), 1);
  EXPECT_EQ(host->stderr_text().find("provider-test-key"), std::string::npos);
}

// The stream breaks after some text has gone out. That text still has to arrive as an assistant
// event just before the turn settles.
TEST_F(AgentTest, AFailedStreamSendsTheTextItGot) {
  start();
  fake.script({anthropic::error_mid_stream("overloaded_error", "Overloaded")});
  open("c1", anthropic_api);
  execute("c1", "t1", "Hello.");
  auto turn = run_turn("c1", "t1");
  auto types = turn.of("");
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "assistant");
  // Types and events run in step, so the same index names the event before the last: index 3 of
  // five.
  EXPECT_EQ(turn.events[types.size() - 2].at("text"), "Partly ");
}

TEST_F(AgentTest, KeepAlivesPastTheStallLimitKeepTheTurnAlive) {
  // The program gives up on a chat silent for its stall limit (1.2 s here): a stream that only
  // keeps alive for longer than that, and than the idle limit, shows heartbeats well within it.
  start({{"QUORVELLA_AGENT_IDLE_MS", "1000"}, {"QUORVELLA_AGENT_HEARTBEAT_MS", "100"}});
  // Twenty keep-alives 100 ms apart take about 2 s, past both the idle limit of 1 s and the stall
  // limit of 1.2 s, before the text comes.
  fake.script({keep_alives(20, 100ms, anthropic::text({"Done thinking."}))});
  open("c1", anthropic_api);
  auto began = std::chrono::steady_clock::now();
  execute("c1", "t1", "Think hard.");
  auto turn = run_turn("c1", "t1");
  EXPECT_EQ(turn.settled()->at("outcome"), "done");
  // At one heartbeat per 100 ms about twenty fit into the wait; asking for five leaves room for a
  // slow machine.
  EXPECT_GE(turn.of("heartbeat").size(), 5u);
  auto last = began;
  // Measures the gap before each event, the first one from the start of the turn. One gap of 1.2 s
  // would be enough for the program to give up.
  for (auto at : turn.arrived) {
    EXPECT_LT(at - last, 1200ms);
    last = at;
  }
  // Makes sure the turn really lasted longer than the stall limit; a quick turn would pass the gap
  // checks without testing them.
  EXPECT_GT(last - began, 1200ms);
}

TEST_F(AgentTest, AHoldPastTheIdleLimitEndsOnlyItsOwnTurn) {
  start({{"QUORVELLA_AGENT_IDLE_MS", "800"}});
  // The two requests may reach the fake in either order, so each answer is tied to the words of
  // its own chat. B's five pieces at 60 ms take about 0.3 s, well inside the idle limit of 0.8 s,
  // while A's hold goes far beyond it.
  fake.script({anthropic::text({"Never"}).held(10s).only_when("Chat A asks."),
               chat::text({"B ", "goes ", "on ", "and ", "on."}).slow(60ms).only_when("Chat B asks.")});
  open("a", anthropic_api);
  open("b", openai_api);
  execute("a", "t1", "Chat A asks.");
  execute("b", "t1", "Chat B asks.");
  // B is likely to finish while A is still silent, so B's lines have to be kept during this call
  // for the next run_turn() to find.
  auto a = run_turn("a", "t1");
  ASSERT_NE(a.settled(), nullptr);
  std::string error(a.settled()->at("error").as_string());
  // Compared whole: 800 ms is written as "0.8 s".
  EXPECT_EQ(error, "Anthropic stream was silent for 0.8 s");
  EXPECT_EQ(classify(error), "other");
  auto b = run_turn("b", "t1");
  EXPECT_EQ(b.settled()->at("outcome"), "done");
  EXPECT_EQ(b.text(), "B goes on and on.");
}

// A one-off request brings its own provider, model and key and needs no open chat. Its reply
// carries the text itself, where a turn would send events.
TEST_F(AgentTest, AOneOffNamesAChatWithinItsLimit) {
  start();
  fake.script({anthropic::text({"Night ", "Train"})});
  auto reply = request("oneoff", {{"root", (dir / "agent").string()},
                                  {"provider", "anthropic"},
                                  {"modelId", "claude-haiku-4-5"},
                                  {"apiKey", "provider-test-key"},
                                  {"job", {{"kind", "title"}, {"asked", "Plan the night train."}, {"answered", "Sure."}}},
                                  {"timeoutMs", 60000}});
  ASSERT_EQ(reply.at("ok"), true) << json::serialize(reply);
  EXPECT_EQ(reply.at("value").at("text"), "Night Train");
  EXPECT_EQ(reply.at("value").at("messageId"), "msg_fake_1");
  EXPECT_EQ(reply.at("value").at("usage").at("input"), 1200);
  EXPECT_GT(reply.at("value").at("usage").at("estimatedUsd").as_double(), 0.0);
  const std::string body = fake.requests().back().body;
  EXPECT_NE(body.find("claude-haiku-4-5"), std::string::npos);
  EXPECT_NE(body.find("Plan the night train."), std::string::npos);

  // Bounded by its own limit.
  fake.script({anthropic::text({"Late"}).held(10s)});
  auto asked = std::chrono::steady_clock::now();
  auto late = request("oneoff", {{"provider", "anthropic"},
                                 {"modelId", "claude-haiku-4-5"},
                                 {"apiKey", "provider-test-key"},
                                 {"job", {{"kind", "title"}, {"asked", "a"}, {"answered", "b"}}},
                                 {"timeoutMs", 300}});
  EXPECT_EQ(late.at("ok"), false);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

// Sends the same PDF with two turns and a picture with the first. The first request must hold both
// as parts of their own; in the second the PDF must not be repeated.
TEST_F(AgentTest, PicturesGoAsImagePartsAndAPdfGoesOnce) {
  start();
  quorvella_test::write_file(dir / "script.pdf", "%PDF-1.4 the night train");
  const std::string pdf_b64 = "JVBERi0xLjQgdGhlIG5pZ2h0IHRyYWlu";  // the file above, in Base64
  fake.script({anthropic::text({"Seen."}), anthropic::text({"Again."})});
  open("c1", anthropic_api);
  json::array pdfs{{{"id", "f1"}, {"filename", "script.pdf"}, {"path", (dir / "script.pdf").string()}}};
  json::object context{{"firstTurn", true},
                       {"kind", "chat"},
                       {"sharedImages", json::array{{{"id", "img-1"}, {"data", "SU1HREFUQQ=="}}}},
                       {"files", json::array{{{"kind", "pdf"}, {"id", "f1"}, {"name", "script.pdf"}}}},
                       {"text", "Look at these."}};
  // The turns run one after the other, since the second has to find the first in its history.
  // execute is sent by hand because the fixture's execute() takes plain text, with no files or
  // pictures.
  for (const char* turn : {"t1", "t2"}) {
    auto reply = request("execute", {{"chatId", "c1"}, {"turnId", turn}, {"turnContext", context}, {"pdfs", pdfs}});
    ASSERT_EQ(reply.at("ok"), true);
    run_turn("c1", turn);
    // The picture belongs to the first turn. The PDF stays in the context and in "pdfs", so
    // leaving it out the second time is the host's work.
    context["sharedImages"] = json::array{};
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = json::parse(requests[0].body).as_object();
  // The user's message is the last one in the request. The reference points into "first", which
  // has to stay alive while it is used.
  const auto& content = first.at("messages").as_array().back().at("content").as_array();
  bool image = false, document = false;
  for (const auto& part : content) {
    if (part.at("type") == "image") image = part.at("source").at("data") == "SU1HREFUQQ==";
    if (part.at("type") == "document") document = part.at("source").at("data") == json::value(pdf_b64);
  }
  EXPECT_TRUE(image);
  EXPECT_TRUE(document);
  // The person's words come after the picture and the document.
  EXPECT_EQ(content.back().at("text"), "Look at these.");
  // The model has the PDF from the first turn: the second carries it once, in the history.
  const std::string second = requests[1].body;
  // The first and the last position agree when the Base64 text doesn't occur a second time.
  EXPECT_EQ(second.find(pdf_b64), second.rfind(pdf_b64));
}

// A context of 60 tokens is so small that one exchange is enough to call for a summary before the
// next turn.
TEST_F(AgentTest, SummarisesAHistoryNearTheContextSize) {
  start({{"QUORVELLA_AGENT_CONTEXT_TOKENS", "60"}});
  // Three requests in order: the first turn, the summary made at the start of the second, and the
  // second turn itself.
  fake.script({anthropic::text({"We open at the station."}), anthropic::text({"Summary: the film opens at a station."}),
               anthropic::text({"Then the train."})});
  open("c1", anthropic_api);
  execute("c1", "t1", "Where does it open?");
  run_turn("c1", "t1");
  execute("c1", "t2", "And next?");
  auto turn = run_turn("c1", "t2");
  EXPECT_EQ(turn.of("compacted").size(), 1u);
  EXPECT_EQ(turn.settled()->at("outcome"), "done");
  // The last request is the second turn's own, sent after the summary. It has to carry the summary
  // in place of the first question.
  const std::string body = fake.requests().back().body;
  EXPECT_NE(body.find("Summary: the film opens at a station."), std::string::npos);
  EXPECT_EQ(body.find("Where does it open?"), std::string::npos);

  // A summary that fails ends the turn with the error alone; the program then sends "abort".
  fake.script({anthropic::error(500, "api_error", "Internal server error")});
  execute("c1", "t3", "And then?");
  std::optional<json::object> failed;
  // Read by hand, because run_turn() waits for a settled event and this turn must end without one.
  while (auto line = next_line(5s)) {
    if (line->contains("event") && line->at("event") == "compaction_error") {
      failed = *line;
      break;
    }
    // A line without an "event" key compares as null, which differs from "settled", so other kinds
    // of line pass.
    EXPECT_NE(line->contains("event") ? line->at("event") : json::value(), "settled");
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(std::string(failed->at("error").as_string()).find("Anthropic 500"), std::string::npos);
  // The abort must be accepted although the turn has already failed, because that is how the
  // program ends it.
  EXPECT_EQ(request("abort", {{"chatId", "c1"}, {"turnId", "t3"}}).at("ok"), true);
}

// The variable replaces the fixture's loopback address with a plain http one on another host.
// Opening the chat isn't where this is checked: the turn settles with an error that names the
// variable, so a reader can tell which setting to change.
TEST_F(AgentTest, RefusesABaseThatIsNeitherHttpsNorLoopback) {
  start({{"QUORVELLA_AGENT_BASE_ANTHROPIC", "http://example.test"}});
  open("c1", anthropic_api);
  execute("c1", "t1", "Hello.");
  auto turn = run_turn("c1", "t1");
  EXPECT_NE(std::string(turn.settled()->at("error").as_string()).find("QUORVELLA_AGENT_BASE_ANTHROPIC"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvella_agent_test
