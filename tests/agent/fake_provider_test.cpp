// The fake provider as a program of its own: a script in, its port out, the requests it took
// written out when it is told to stop.
#include <gtest/gtest.h>

#include "tests/agent/agent_fixture.hpp"
#include "tests/support/command.hpp"

namespace quorvella_agent_test {
namespace {

// Runs the fake provider as a separate process and puts the built host in front of it, so both
// sides talk over a real socket. The script goes in as a file, the port comes back on standard
// output, and closing the provider's input ends it and leaves the record. Start, read the port,
// run both turns, stop, then read the record: that order is needed.
TEST_F(AgentTest, TheFakeProviderProgramAnswersItsScriptAndRecords) {
  quorvella_test::write_file(dir / "script.json", R"({"key":"journey-key","answers":[
    {"api":"anthropic","text":["From ","the program."]},
    {"api":"anthropic","error":{"status":429,"type":"rate_limit_error","message":"Slow down, rate limit."}}]})");
  HostChild provider({}, fake_provider, {(dir / "script.json").string(), (dir / "record.jsonl").string()});
  auto port_line = provider.next(10s);
  ASSERT_TRUE(port_line.has_value());
  ASSERT_TRUE(port_line->starts_with("port "));
  const std::string base = "http://127.0.0.1:" + port_line->substr(5);

  start({{"QUORVELLA_AGENT_BASE_ANTHROPIC", base}});
  open("c1", {"anthropic", "claude-fable-5-1"}, "journey-key");
  execute("c1", "t1", "Hello.");
  EXPECT_EQ(run_turn("c1", "t1").text(), "From the program.");
  execute("c1", "t2", "Again.");
  auto failed = run_turn("c1", "t2");
  EXPECT_NE(std::string(failed.settled()->at("error").as_string()).find("Anthropic 429"), std::string::npos);

  // The record is read after the exit, because the end of the input is what makes the program
  // finish and write it.
  provider.close_input();
  ASSERT_TRUE(provider.wait_exit(10s).has_value());
  const std::string record = quorvella_test::read_file(dir / "record.jsonl");
  std::vector<json::object> lines;
  // A piece is taken when its line break is found, so text after the last one isn't parsed.
  for (std::size_t at = 0, end; (end = record.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(json::parse(record.substr(at, end - at)).as_object());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("api"), "anthropic");
  EXPECT_EQ(lines[0].at("headers").at("x-api-key"), "journey-key");
  EXPECT_NE(std::string(lines[1].at("body").as_string()).find("Again."), std::string::npos);
}

}  // namespace
}  // namespace quorvella_agent_test
