/*
 * Drives the host supervisor against a scripted fake host, a real child process whose input, pid
 * and environment names are recorded. A request starts the process if none is live, sends a
 * greeting, and then matches replies to requests by id; each process that gets as far as running
 * uses up a generation number. Events, malformed lines and exits reach subscribers with that
 * number, so tests subscribe before the request whose effects they count. Bad output, a timeout or
 * a kill ends the process, fails what was in flight and drops the scopes bound to its generation.
 */
#include "core/assistant/host/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/core/assistant/host_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace host = quorvella_core::assistant::host;
using quorvella_core::Error;
using quorvella_test::alive;
using quorvella_test::error_text;
using quorvella_test::eventually;
using namespace std::chrono_literals;

// The fixture shares its name with the class under test, so test bodies have to write
// `host::Supervisor` to get the real one.
class Supervisor : public quorvella_test::HostTest {};

std::string compact(const boost::json::value& v) { return quorvella_base::json::write(v); }

// Adds the comparison as 0 or 1, so the result is the number of events holding that variant
// alternative.
std::size_t count_of(const std::vector<host::HostEvent>& events, std::size_t what) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.what.index() == what;
  return n;
}
// These follow the order of the alternatives in `HostEvent::what` and have to change with it.
constexpr std::size_t event_index = 0, malformed_index = 1, exited_index = 2;

TEST_F(Supervisor, TheFirstRequestStartsGenerationOneAfterItsGreeting) {
  host::Supervisor s = make("");
  // Asking for the generation does not start a process; the request below does.
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
  auto r = ask(s, "models");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(compact(r.value()), R"({"kind":"models"})");
  EXPECT_EQ(wait(s.current_generation()), 1u);
  // The greeting takes id 1, so the first real request goes out as 2.
  EXPECT_EQ(recorded("in "), (std::vector<std::string>{R"({"id":"1","kind":"hello"})", R"({"id":"2","kind":"models"})"}));
  // Ids keep growing on the same process.
  ASSERT_TRUE(ask(s, "models", nullptr));
  EXPECT_EQ(recorded("in ").back(), R"({"id":"3","kind":"models"})");
}

TEST_F(Supervisor, AMissingExecutableFailsTheStartAndUsesNoGeneration) {
  const std::filesystem::path at = dir / "host";
  host::Supervisor s = make_at(at);
  auto r = ask(s, "models");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "Couldn't start the bundled assistant (No such file or directory)");
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
  // The same supervisor can start once the path exists. Its first process is generation 1, so the
  // failed attempt used no number.
  std::filesystem::create_symlink(quorvella_test::paths::fake_host, at);
  ASSERT_TRUE(ask(s, "models"));
  EXPECT_EQ(wait(s.current_generation()), 1u);
}

TEST_F(Supervisor, AGreetingWithoutProtocolOneIsRefusedAndKilled) {
  // The protocol has to be the integer 1: a floating 1.0, the string "1", a missing field and a
  // reply that is no object are all refused.
  for (const char* greeting : {R"({"protocol":1.0})", R"({"protocol":"1"})", R"({})", R"(1)"}) {
    host::Supervisor s = make(std::string("hello reply ") + greeting);
    auto r = ask(s, "models");
    ASSERT_FALSE(r) << greeting;
    EXPECT_EQ(error_text(r.error()), "The bundled assistant uses an incompatible protocol") << greeting;
    EXPECT_EQ(wait(s.current_generation()), std::nullopt);
    const std::vector<std::string> pids = recorded("pid ");
    ASSERT_FALSE(pids.empty());
    EXPECT_TRUE(eventually([&] { return !alive(std::stoul(pids.back())); })) << greeting;
    script("");
    ASSERT_TRUE(ask(s, "models"));
    // Unlike a missing executable, a refused greeting does use up its generation, so the next
    // process is the second.
    EXPECT_EQ(wait(s.current_generation()), 2u) << greeting;
  }
}

TEST_F(Supervisor, AHostEndingBeforeItsGreetingTimesOutWithoutAnExit) {
  // The greeting's limit is far past the host's end, and long enough for the next host to greet
  // on a loaded machine.
  host::Supervisor s = make("start sleep 100\nstart exit 0", {1500ms, 5000ms});
  auto rx = s.subscribe();
  auto r = ask(s, "models");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::AgentCommandTimeout));
  EXPECT_EQ(r.error().to_string(), "Agent hello command timed out");
  script("");
  ASSERT_TRUE(ask(s, "models"));
  EXPECT_EQ(wait(s.current_generation()), 2u);
  wait(s.terminate());
  const auto events = until_exit(rx);
  // Both processes have ended, yet there is one exit event and it names generation 2. A host that
  // never greeted is not announced as gone.
  ASSERT_EQ(count_of(events, exited_index), 1u);
  EXPECT_EQ(events.back().generation, 2u);
}

// One table over what a host may write: the request's outcome, and whether the process lives on.
TEST_F(Supervisor, WhatTheHostWritesReachesOnlyItsOwnGeneration) {
  // `outcome` and `killed` are separate because both can hold: a reply read before a bad line
  // still completes its request, and the process is ended afterwards.
  struct Case {
    const char* name;
    std::string rules;           // for the kind "models"
    std::string outcome;         // compact value, or "error: " and the text
    std::size_t malformed = 0;   // lines reported malformed
    bool killed = false;         // the process ends
  };
  // Success needs `ok` to be the boolean true, and the first of two replies wins. A numeric
  // `replyTo` matches no request, so that one runs into its limit. Arrays, numbers and unknown
  // kinds are valid JSON and are skipped, while blank or broken lines are malformed and end the
  // process. In the raw strings `\n` reaches the script as two characters; in the last row it is a
  // real line feed that separates two rules.
  const std::vector<Case> cases = {
      {"ok 1", R"(models raw {"ok":1,"replyTo":"{id}"})", "error: Agent command failed"},
      {"ok \"true\"", R"(models raw {"error":"no","ok":"true","replyTo":"{id}"})", "error: no"},
      {"two replies", R"(models bytes {"ok":true,"replyTo":"{id}","value":1}\n{"ok":true,"replyTo":"{id}","value":2}\n)",
       "1"},
      {"numeric replyTo", R"(models raw {"ok":true,"replyTo":{id}})", "error: Agent models command timed out", 0, true},
      {"reply beside an event", R"(models raw {"kind":"event","ok":true,"replyTo":"{id}","value":2})", "2"},
      {"CRLF", R"(models raw {"ok":true,"replyTo":"{id}","value":3}\r)", "3"},
      {"array and number", R"(models bytes [1,2]\n42\n{"ok":true,"replyTo":"{id}","value":4}\n)", "4"},
      {"other kinds", R"(models bytes {"kind":"status"}\n{}\n{"ok":true,"replyTo":"{id}","value":4}\n)", "4"},
      {"empty line", R"(models bytes {"ok":true,"replyTo":"{id}","value":5}\n\n)", "5", 1, true},
      {"spaces", R"(models bytes {"ok":true,"replyTo":"{id}","value":5}\n   \n)", "5", 1, true},
      {"malformed then a reply", R"(models bytes {"ok":\n{"ok":true,"replyTo":"{id}","value":6}\n)", "6", 1, true},
      {"not UTF-8", R"(models bytes \xff\xfe\n{"ok":true,"replyTo":"{id}","value":7}\n)", "error: Agent host stopped", 0,
       true},
      {"last line without a line feed", "models bytes {\"ok\":true,\"replyTo\":\"{id}\",\"value\":8}\nmodels exit 0", "8",
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first limit is for the greeting and the second for requests, so the row that times out
    // costs half a second.
    host::Supervisor s = make(c.rules, {2000ms, 500ms});
    auto rx = s.subscribe();
    auto r = ask(s, "models");
    EXPECT_EQ(r ? compact(r.value()) : "error: " + error_text(r.error()), c.outcome);
    if (c.killed) {
      const auto events = until_exit(rx);
      EXPECT_EQ(count_of(events, exited_index), 1u);
      EXPECT_EQ(count_of(events, malformed_index), c.malformed);
      EXPECT_EQ(events.back().generation, 1u);
    } else {
      // A later request on the same process: everything before it has been read.
      ASSERT_TRUE(ask(s, "anchor"));
      EXPECT_EQ(wait(s.current_generation()), 1u);
      EXPECT_TRUE(drain(rx).empty());
    }
  }
}

TEST_F(Supervisor, EventLinesArePublishedWithTheirGeneration) {
  // The event is written ahead of the reply, so it has been published by the time the request
  // returns and can be drained without waiting.
  host::Supervisor s = make(R"(execute bytes {"chatId":"c","kind":"event","seq":1}\n{"ok":true,"replyTo":"{id}"}\n)");
  auto rx = s.subscribe();
  ASSERT_TRUE(ask(s, "execute"));
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].what.index(), event_index);
  EXPECT_EQ(events[0].generation, 1u);
  EXPECT_EQ(compact(std::get<host::HostEvent::Event>(events[0].what).value), R"({"chatId":"c","kind":"event","seq":1})");
}

TEST_F(Supervisor, StandardErrorLinesAreLoggedCutTo300Characters) {
  // The limit counts characters, not bytes: `exact` has 300 characters but 301 bytes, as é takes
  // two in UTF-8, and has to be logged whole.
  const std::string short_line(299, 'a'), exact = std::string(299, 'b') + "é", long_line = std::string(500, 'c');
  host::Supervisor s = make("models stderr " + short_line + "\nmodels stderr " + exact + "\nmodels stderr " + long_line +
                            "\nmodels reply 1");
  quorvella_test::LogCapture log;
  ASSERT_TRUE(ask(s, "models"));
  wait(s.terminate());
  // The longest line is written last, so once it shows up the two before it can be checked without
  // waiting.
  EXPECT_TRUE(eventually([&] { return log.count("agent host: " + std::string(300, 'c')) == 1; }));
  EXPECT_EQ(log.count("agent host: " + short_line), 1);
  EXPECT_EQ(log.count("agent host: " + exact), 1);
}

TEST_F(Supervisor, ParamsAreCopiedUnderTheirIdAndKindAndOpenNamesItsGeneration) {
  host::Supervisor s = make("open echo\nanchor reply 5\nexecute reply [1]");
  // The caller's own `id` and `kind` are overwritten, or a reply could not be matched to its
  // request; `chatId` passes through.
  auto opened = ask(s, "open", boost::json::parse(R"({"id":"mine","kind":"other","chatId":"c"})"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(compact(opened.value().at("hostGeneration")), "1");
  EXPECT_EQ(recorded("in ").back(), R"({"chatId":"c","id":"2","kind":"open"})");
  ASSERT_TRUE(ask(s, "dispose", nullptr));
  EXPECT_EQ(recorded("in ").back(), R"({"id":"3","kind":"dispose"})");
  // Only an object reply of "open" gets the generation.
  auto anchor = ask(s, "anchor");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(compact(anchor.value()), "5");
  script("open reply [1]");
  // Ending the process makes the next request start a new one, which answers by the changed
  // script. An array has no place for the generation, so it comes back as it was.
  wait(s.terminate());
  auto again = ask(s, "open");
  ASSERT_TRUE(again);
  EXPECT_EQ(compact(again.value()), "[1]");
}

// A line longer than the pipe goes out in pieces; the small requests in flight beside it are
// written before or after it, never inside it, and every reply comes back whole.
TEST_F(Supervisor, ALongRequestCrossesWholeAmongRequestsInFlight) {
  host::Supervisor s = make("open echo");
  auto rx = s.subscribe();
  // Starting the process first means the requests below all share one that has already greeted.
  ASSERT_TRUE(wait(s.process()));
  // 3 MiB of filler is followed by a quote, a two-byte character and a line feed. These need
  // escaping or can be split between writes, so a fault in either would change the echoed text.
  const std::string text = std::string(3 << 20, 'x') + "\"\xc3\xa9\n" + std::string(100, 'y');
  // What a request got back: the text it sent, echoed, or the kind of the fake's own answer.
  auto one = [](host::Supervisor s, std::string kind, boost::json::value params) -> boost::asio::awaitable<std::string> {
    auto r = co_await s.request(std::move(kind), std::move(params));
    if (!r) co_return error_text(r.error());
    // `if_contains` gives a null pointer when there is no such key, which picks the short
    // requests' `kind` instead.
    const boost::json::value* echoed = r.value().as_object().if_contains("text");
    co_return std::string(echoed ? echoed->as_string() : r.value().at("kind").as_string());
  };
  std::vector<quorvella_test::Later<std::string>> running;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    // The long request goes in after five short ones and is followed by fifteen more, so it has
    // neighbours on both sides.
    if (i == 5) {
      running.push_back(quorvella_test::start(rt, one(s, "open", boost::json::object{{"text", text}})));
      want.push_back(text);
    }
    running.push_back(quorvella_test::start(rt, one(s, "models", nullptr)));
    want.push_back("models");
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const std::string got = running[i].get().value_or("unfinished");
    EXPECT_EQ(got.size(), want[i].size()) << i;
    // A plain boolean check with a cut-off excerpt keeps a failure from printing megabytes.
    EXPECT_TRUE(got == want[i]) << i << ": " << got.substr(0, 100);
  }
  EXPECT_EQ(count_of(drain(rx), malformed_index), 0u);
}

TEST_F(Supervisor, ATimedOutRequestKillsItsProcessAndFailsTheOthers) {
  host::Supervisor s = make("open silent\noneoff silent", {2000ms, 300ms});
  auto rx = s.subscribe();
  // Its own limit of 60 s outlasts the 300 ms given to "open", so it is still waiting when the
  // process is killed.
  auto slow = quorvella_test::start(rt, s.request("oneoff", boost::json::parse(R"({"timeoutMs":60000})")));
  // Two lines read are the greeting and "oneoff", which proves the slow request is in flight
  // before "open" is sent.
  ASSERT_TRUE(eventually([&] { return recorded("in ").size() == 2; }));
  auto r = ask(s, "open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Agent open command timed out");
  auto other = slow.get();
  ASSERT_TRUE(other);
  ASSERT_FALSE(*other);
  // The bystander is told that the host stopped, not that it timed out, since its own limit had
  // not passed.
  EXPECT_EQ(error_text(other->error()), "Agent host stopped");
  EXPECT_EQ(count_of(until_exit(rx), exited_index), 1u);
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
}

TEST_F(Supervisor, ALateReplyIsDropped) {
  host::Supervisor s = make("models sleep 300\nmodels reply 1");
  auto p = wait(s.process());
  ASSERT_TRUE(p);
  // The limit of 50 ms passes well before the reply at 300 ms. `request_on` leaves the process
  // running after a timeout, unlike `request`, so the late reply does arrive.
  auto late = wait(s.request_on(p.value(), "models", nullptr, 50ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Error::Kind::AgentCommandTimeout));
  // The late reply arrives before this one's and completes nothing.
  auto next = wait(s.request_on(p.value(), "anchor", nullptr, 5000ms));
  ASSERT_TRUE(next);
  // Getting the answer to "anchor" and not the late 1 shows that replies are matched by id, not by
  // order.
  EXPECT_EQ(compact(next.value()), R"({"kind":"anchor"})");
}

TEST_F(Supervisor, AKilledHostFailsItsRequestsAndDropsItsScopes) {
  host::Supervisor s = make("execute silent");
  auto rx = s.subscribe();
  ASSERT_TRUE(s.register_chat("prj", "a"));
  ASSERT_TRUE(s.register_chat("prj", "b"));
  ASSERT_TRUE(s.register_chat("prj", "c"));
  // Chats a and b are bound to the process about to die, while c is left unbound and has to keep
  // its scope and token.
  s.bind_generation("a", 1);
  s.bind_generation("b", 1);
  ASSERT_TRUE(s.begin_turn("a", "t1", false, std::nullopt));
  // Saved now, because the scopes that hold these tokens are gone after the kill.
  const std::string token_a = s.scope("a")->token, token_b = s.scope("b")->token;
  std::vector<quorvella_test::Later<quorvella_core::Result<boost::json::value>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(quorvella_test::start(rt, s.request("execute", boost::json::object{})));
  // The greeting and three executes make four lines, so all the requests are in flight when the
  // signal is sent.
  ASSERT_TRUE(eventually([&] { return recorded("in ").size() == 4; }));
  auto p = wait(s.process());
  ASSERT_TRUE(p);
  ASSERT_EQ(::kill(static_cast<pid_t>(p.value()->pid()), SIGKILL), 0);
  p.value().reset();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(error_text(r->error()), "Agent host stopped");
  }
  const auto events = until_exit(rx);
  EXPECT_EQ(count_of(events, exited_index), 1u);
  // One death gives one exit event with nothing after it, even though three requests failed.
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(s.scope("a"));
  EXPECT_FALSE(s.scope("b"));
  EXPECT_FALSE(film->lookup(token_a));
  EXPECT_FALSE(film->lookup(token_b));
  ASSERT_TRUE(s.scope("c"));
  EXPECT_TRUE(film->lookup(s.scope("c")->token));
}

TEST_F(Supervisor, AHostClosingItsOutputIsTreatedAsGoneAndKilled) {
  // The process itself lives on here. With its output closed no reply can come, so the supervisor
  // has to end it instead of waiting for an exit.
  host::Supervisor s = make("execute close-stdout");
  auto rx = s.subscribe();
  ASSERT_TRUE(s.register_chat("prj", "a"));
  s.bind_generation("a", 1);
  auto r = ask(s, "execute");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "Agent host stopped");
  EXPECT_EQ(count_of(until_exit(rx), exited_index), 1u);
  EXPECT_FALSE(s.scope("a"));
  const std::uint32_t pid = std::stoul(recorded("pid ").back());
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(Supervisor, KillsByGenerationLeaveANewerProcess) {
  host::Supervisor s = make("");
  ASSERT_TRUE(ask(s, "models"));
  wait(s.terminate());
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
  ASSERT_TRUE(ask(s, "models"));
  // Generation 1 has already ended and 7 was never started, so neither call may touch the live
  // process 2. This lets a late kill meant for an old host do no harm.
  wait(s.terminate_generation(1));
  wait(s.terminate_generation(7));
  EXPECT_EQ(wait(s.current_generation()), 2u);
  wait(s.terminate_generation(2));
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
}

TEST_F(Supervisor, ShutdownAsksALiveHostAndStartsNone) {
  host::Supervisor s = make("");
  wait(s.shutdown());
  // An empty prefix matches all records, so nothing recorded means that no host was started just
  // to be shut down.
  EXPECT_TRUE(recorded("").empty());
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
  ASSERT_TRUE(ask(s, "models"));
  wait(s.shutdown());
  // The live host is asked first, as id 3 after the greeting and "models", and is gone once the
  // wait returns.
  EXPECT_EQ(recorded("in ").back(), R"({"id":"3","kind":"shutdown"})");
  EXPECT_EQ(wait(s.current_generation()), std::nullopt);
}

// The directory iterator holds a descriptor of its own while counting. It is in both counts, so
// comparing them stays fair.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(Supervisor, StartsAndKillsLeaveNoZombieNorDescriptor) {
  host::Supervisor s = make("");
  ASSERT_TRUE(ask(s, "models"));  // the run-time's own descriptors are made by now
  wait(s.terminate());
  const std::size_t before = open_descriptors();
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 100; ++i) {
    auto p = wait(s.process());
    ASSERT_TRUE(p) << p.error().to_string();
    pids.push_back(p.value()->pid());
    // The test's own reference to the process is dropped so that it cannot keep descriptors open
    // through the rounds.
    p.value().reset();
    wait(s.terminate());
  }
  EXPECT_TRUE(eventually([&] {
    for (auto pid : pids) {
      if (alive(pid)) return false;
    }
    return true;
  }));
  // Polled, because closing may finish after `terminate` returns. Fewer than before is fine; with
  // 100 rounds a leak of one descriptor each would stand out.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;
}

TEST_F(Supervisor, TheChildNeverSeesTheProviderKeys) {
  // Set before the host starts, as a child gets its environment at that moment. The copy to a
  // string supplies the ending null that `setenv` needs and a string view does not promise.
  for (std::string_view name : host::unset_variables) ::setenv(std::string(name).c_str(), "secret", 1);
  ::setenv("QUORVELLA_KEPT", "1", 1);
  host::Supervisor s = make("");
  ASSERT_TRUE(ask(s, "models"));
  for (std::string_view name : host::unset_variables) ::unsetenv(std::string(name).c_str());
  const std::vector<std::string> env = recorded("env ");
  for (std::string_view name : host::unset_variables) EXPECT_EQ(std::count(env.begin(), env.end(), name), 0) << name;
  // Shows that other variables are passed on, so the zero counts above cannot come from an empty
  // environment.
  EXPECT_EQ(std::count(env.begin(), env.end(), "QUORVELLA_KEPT"), 1);
  ::unsetenv("QUORVELLA_KEPT");
}

TEST_F(Supervisor, AFilmCallInScopeIsRoutedToTheFilm) {
  host::Supervisor s = make(
      R"(execute bytes {"args":{},"callId":"pi:c:t:1","chatId":"c","id":"f1","kind":"film","operation":"no_such_tool","turnId":"t"}\n{"ok":true,"replyTo":"{id}"}\n)");
  // The call names chat c and turn t, so both have to exist before the host writes it.
  ASSERT_TRUE(s.register_chat("prj", "c"));
  ASSERT_TRUE(s.begin_turn("c", "t", false, std::nullopt));
  ASSERT_TRUE(ask(s, "execute"));
  // The film's answer goes back on a path of its own, so it may reach the host after "execute" has
  // returned. Even an unknown tool is answered, under the call's id f1, so the host is not left
  // waiting.
  EXPECT_TRUE(eventually([&] {
    const auto in = recorded("in ");
    return std::count(in.begin(), in.end(), R"({"error":"rejected: unknown tool no_such_tool","ok":false,"replyTo":"f1"})") == 1;
  }));
  EXPECT_TRUE(wait(s.wait_for_tools("c", 3000ms)));
}

TEST_F(Supervisor, TheExecutableIsTheGivenPathElseBesideTheProgram) {
  EXPECT_EQ(host::Supervisor::executable(std::filesystem::path("/opt/host")), "/opt/host");
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(host::Supervisor::executable(std::nullopt), self.parent_path() / "quorvella-pi-host");
  // An empty path counts as none given and falls back to the program's folder too.
  EXPECT_EQ(host::Supervisor::executable(std::filesystem::path()), self.parent_path() / "quorvella-pi-host");
}

}  // namespace
