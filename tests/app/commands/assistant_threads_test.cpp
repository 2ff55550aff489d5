// Two sends of one chat through the page's dispatcher at once, and a Stop that answers before
// the host's abort ends, on a real core whose assistant is the real runtime over the scripted
// fake host. Also in the ThreadSanitizer binary.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/hosted_assistant.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::Got;
using V = std::vector<std::string>;

class AssistantThreads : public quorvella_test::Commands {
 protected:
  AssistantThreads() : f(film()), chat(quorvella_core::repo::chats::create_chat(db(), f.id, "chat").value().id) {}

  Got send(const std::string& text) {
    return call("send_message", json::object{{"chatId", chat}, {"text", text}, {"uploads", json::array{}}});
  }
  bool idle_soon() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (call("assistant_busy").text != "[]") {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  quorvella_test::Film f;
  std::string chat;
  quorvella_test::HostedAssistant host{dir.path()};
};

TEST_F(AssistantThreads, TwoSendsAtOnceAndAStopThatDoesNotWaitForTheAbort) {
  host.start(core, rt, "abort sleep 1500\n");
  // Both calls leave together; the runtime lets one of them through.
  auto first = std::async(std::launch::async, [&] { return send("one"); });
  auto second = std::async(std::launch::async, [&] { return send("two"); });
  const V said = {first.get().said(), second.get().said()};
  EXPECT_EQ(std::count(said.begin(), said.end(), "ok"), 1) << said[0] << " / " << said[1];
  EXPECT_EQ(std::count(said.begin(), said.end(), "The assistant is answering. Press Stop to interrupt."), 1);
  EXPECT_EQ(host.asked("execute").size(), 1u);
  EXPECT_EQ(call("assistant_busy").text, "[\"" + chat + "\"]");

  const auto asked_at = std::chrono::steady_clock::now();
  const Got stopped = call("interrupt", json::object{{"chatId", chat}});
  const auto took = std::chrono::steady_clock::now() - asked_at;
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_EQ(stopped.text, "null");
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(idle_soon());
  EXPECT_EQ(host.asked("abort").size(), 1u);
}

}  // namespace
