// Chat titles from a small model's one-off job through the scripted fake host.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/assistant/runtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using quorvella_test::RuntimeTest;
using boost::json::object;
namespace chats = quorvella_core::repo::chats;

// Runs the naming of a chat end to end: messages go into the database, name_chat starts a
// background job, and the scripted host answers its "oneoff" request. The tests wait for the chat
// to leave the titling set, then compare the stored title and its kind with the requests the host
// received. The kind shows who named the chat: "words" before the job, "ai" after it, "user" after
// a rename.
class Titles : public RuntimeTest {
 protected:
  std::vector<object> oneoffs() const { return asked("oneoff"); }
  std::string exchange(const std::string& id) {
    EXPECT_TRUE(chats::add_message(db(), id, "user", object{{"text", "Plan the heist"}}));
    EXPECT_TRUE(chats::add_message(db(), id, "assistant", object{{"text", "Sure"}}));
    return id;
  }
  std::string title(const std::string& id) const {
    return q("SELECT title_kind || ' ' || title FROM conversations WHERE id = '" + id + "'");
  }
  // Returns once the chat is out of the titling set, which is also the case when no job was
  // started, so callers check the request count or the title themselves.
  void name(const std::string& id) {
    ar->name_chat(id);
    ASSERT_TRUE(quorvella_test::eventually([&] { return !ar->titling(id); }));
  }
};

// The raw string leaves the escapes for the JSON parser. Of the decoded text only the first line
// counts, without its "Title:" label, quotes and final period, which gives: The Heist.
const std::string reply =
    R"(oneoff reply {"text":"Title: \"The Heist.\"\nmore","messageId":"msg1","usage":{"input":5,"output":2,"estimatedUsd":0.01}})";

TEST_F(Titles, NamedOnceFromTheFirstExchange) {
  runtime("oneoff sleep 300\n" + reply + "\n");
  exchange(chat);
  ASSERT_EQ(q("SELECT title_kind FROM conversations WHERE id = '" + chat + "'"), "words");
  page();
  // The host's 300 ms delay keeps the first job running when the second call comes, so the two
  // must share one request.
  ar->name_chat(chat);
  ar->name_chat(chat);
  ASSERT_TRUE(quorvella_test::eventually([&] { return !ar->titling(chat); }));
  EXPECT_EQ(title(chat), "ai The Heist");
  ASSERT_EQ(oneoffs().size(), 1u);
  const object p = oneoffs()[0];
  EXPECT_EQ(p.at("timeoutMs").as_int64(), 60000);
  EXPECT_EQ(p.at("modelId").as_string(), "claude-haiku-4-5");
  EXPECT_EQ(boost::json::serialize(p.at("job")), R"({"answered":"Sure","asked":"Plan the heist","kind":"title"})");
  EXPECT_FALSE(p.contains("pdfs"));
  EXPECT_EQ(q("SELECT job || ' ' || message_id || ' ' || input_tokens FROM agent_api_usage"), "title msg1 5");
  // Announced once the job has left the titling set.
  std::vector<std::string> announced;
  EXPECT_TRUE(quorvella_test::eventually([&] {
    for (const std::string& t : types(page())) announced.push_back(t);
    return !announced.empty();
  }));
  EXPECT_EQ(announced, (std::vector<std::string>{"chats_changed"}));

  // Named by the model: never asked again; a person's name is never sent.
  name(chat);
  const std::string mine = exchange(new_chat());
  ASSERT_TRUE(chats::rename_chat(db(), mine, "Mine"));
  name(mine);
  EXPECT_EQ(oneoffs().size(), 1u);
}

TEST_F(Titles, ARenameDuringTheJobWins) {
  runtime("oneoff sleep 500\n" + reply + "\n");
  exchange(chat);
  ar->name_chat(chat);
  // The rename has to land after the request reached the host and before its answer 500 ms later;
  // any earlier, and the job might never be sent.
  ASSERT_TRUE(quorvella_test::eventually([&] {
    for (const auto& l : recorded("in ")) {
      if (l.find("\"oneoff\"") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(chats::rename_chat(db(), chat, "Mine"));
  ASSERT_TRUE(quorvella_test::eventually([&] { return !ar->titling(chat); }));
  EXPECT_EQ(title(chat), "user Mine");
}

TEST_F(Titles, AProviderWithoutASmallModel) {
  runtime(reply + "\n");
  ar->set_api_key("acme", quorvella_base::Secret("k"));
  ASSERT_TRUE(quorvella_core::repo::settings::set_setting(db(), "agent_default_provider", "acme"));
  exchange(chat);
  // Capturing starts before the job does, or its warning could be missed.
  quorvella_test::LogCapture log;
  name(chat);
  EXPECT_TRUE(oneoffs().empty());
  EXPECT_EQ(title(chat).substr(0, 6), "words ");
  // The job leaves the titling set before its warning is written.
  EXPECT_TRUE(quorvella_test::eventually([&] {
    for (const auto& l : log.lines()) {
      if (l.starts_with("warning: couldn't name chat") && l.ends_with("Choose a supported assistant provider")) return true;
    }
    return false;
  }));
}

}  // namespace
