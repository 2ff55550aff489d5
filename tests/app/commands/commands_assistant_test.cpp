// The assistant's, the application's and the developer's commands through the page's
// dispatcher on a real core, the assistant being the real runtime over the scripted fake host:
// what the decoding refuses before the host hears anything, the models answer in byte order,
// the logs folder, the menu's mark, and the developer tools of a core without its flag.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/api/hosted_assistant.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quorvella_test::Got;
using V = std::vector<std::string>;

class AssistantCommands : public quorvella_test::Commands {
 protected:
  AssistantCommands() : f(film()), chat(quorvella_core::repo::chats::create_chat(db(), f.id, "chat").value().id) {}

  Got send(const std::string& args) { return call("send_message", quorvella_base::json::parse_strict(args).value()); }

  quorvella_test::Film f;
  std::string chat;
  quorvella_test::HostedAssistant host{dir.path()};
};

TEST_F(AssistantCommands, TheDecodingRefusesBeforeTheHostHearsAnything) {
  host.start(core, rt, "");
  const std::string prefix = "invalid args `";
  struct Case {
    std::string args;
    std::string key;
  };
  const Case refused[] = {
      {R"({"chatId":")" + chat + R"(","text":"hi"})", "uploads"},
      {R"({"chatId":null,"text":"hi","uploads":[]})", "chatId"},
      {R"({"text":"hi","uploads":[]})", "chatId"},
      {R"({"chatId":")" + chat + R"(","text":"hi","uploads":[],"videos":[{"frame":3}]})", "videos"},
      // A frame is any whole number (a negative one is read as the first frame); only a fraction is refused.
      {R"({"chatId":")" + chat + R"(","text":"hi","uploads":[],"videos":[{"video_id":"vid_1","frame":1.5}]})", "videos"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    const Got got = send(c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.text.starts_with(prefix + c.key + "` for command `send_message`: ")) << got.text;
  }
  EXPECT_TRUE(host.asked("open").empty());
  EXPECT_TRUE(host.asked("execute").empty());

  // Missing and null lists are empty ones: a plain message goes out.
  const Got sent = send(R"({"chatId":")" + chat + R"(","text":"hi","uploads":[],"images":null,"screen":null})");
  EXPECT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(host.asked("execute").size(), 1u);
  // A question with a null mark, no frame and a key of its own passes the decoding: what it
  // hears is the runtime's.
  const Got asked_about = send(R"({"chatId":")" + chat +
                               R"(","text":"","uploads":[],"videos":[{"video_id":"vid_gone","mark_id":null,"extra":1}]})");
  EXPECT_FALSE(asked_about.text.starts_with(prefix)) << asked_about.text;
}

TEST_F(AssistantCommands, TheModelsAnswerIsInByteOrderAtEveryDepth) {
  host.start(core, rt, "models reply [{\"provider\":\"anthropic\",\"models\":[{\"id\":\"claude-x\",\"label\":\"X\"}]}]\n");
  const Got got = call("assistant_models", json::object{{"chatId", nullptr}});
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.text, quorvella_base::json::sorted(got.value()));
  EXPECT_EQ(got.value().at("modelId").as_string(), "claude-fable-5-1");
  EXPECT_EQ(got.value().at("models").at(0).at("models").at(0).at("label").as_string(), "X");

  EXPECT_EQ(call("select_assistant_model", json::object{{"provider", "anthropic"}, {"modelId", "claude-y"}}).said(),
            "Choose a model from the assistant list");
  EXPECT_EQ(call("select_assistant_model", json::object{{"chatId", chat}, {"provider", "anthropic"}, {"modelId", "claude-x"}}).text,
            "null");
  EXPECT_EQ(call("assistant_models", json::object{{"chatId", chat}}).value().at("modelId").as_string(), "claude-x");
}

TEST_F(AssistantCommands, TheLogsFolderIsMadeAndShownOnce) {
  // The fixture's XDG_STATE_HOME, whose folders don't exist yet.
  const fs::path state = std::getenv("XDG_STATE_HOME");
  ASSERT_FALSE(fs::exists(state));
  const fs::path logs = state / "quorvella" / "logs";

  const Got shown = call("show_logs");
  EXPECT_TRUE(shown.ok) << shown.text;
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(opener->opened(), V{logs.string()});

  // Nothing to show it with: the general sentence, and why in the log.
  opener->refuse("no file manager");
  {
    quorvella_test::LogCapture log;
    EXPECT_EQ(call("show_logs").said(), "Something went wrong. Try again.");
    EXPECT_EQ(log.lines(), V{"error: couldn't show " + logs.string() + ": no file manager"});
  }

  // A file where the folder should be: the folder can't be made and nothing is opened.
  fs::remove_all(state / "quorvella");
  std::ofstream(state / "quorvella") << "x";
  EXPECT_EQ(call("show_logs").said(), "Something went wrong. Try again.");
  EXPECT_EQ(opener->opened().size(), 2u);
}

TEST_F(AssistantCommands, TheCursorsMarkFollowsThePageAndSaysNothingBack) {
  quorvella_app::platform::MenuItem item;
  item.id = "show_cursors";
  item.checked = true;
  std::vector<std::string> chosen;
  menu.set({{"View", {item}}}, [&](std::string_view id) { chosen.emplace_back(id); });

  for (bool on : {false, false, true}) {
    EXPECT_EQ(call("show_cursors_menu", json::object{{"on", on}}).text, "null");
    EXPECT_EQ(menu.checked("show_cursors"), on);
  }
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(window.calls().empty());
  EXPECT_FALSE(call("show_cursors_menu", json::object{{"on", "yes"}}).ok);
  // A menu without the item is no error.
  menu.set({}, {});
  EXPECT_EQ(call("show_cursors_menu", json::object{{"on", true}}).text, "null");
}

TEST_F(AssistantCommands, DeveloperToolsOfACoreWithoutItsFlagDoNothing) {
  quorvella_test::Heard heard{core.hub};
  const std::string before = dump(f.id);
  struct Case {
    std::string name;
    json::object args;
    std::string said;
  };
  const Case cases[] = {
      {"save_bug_report", {{"report", nullptr}}, "Bug reports are in dev builds only"},
      {"save_perf_report", {{"name", "x"}, {"report", json::object{}}}, "Perf reports are in dev builds only"},
      {"perf_autorun", {}, "ok"},
      {"dev_event_burst", {{"n", 3}}, "dev_event_burst is only available in dev builds"},
      {"dev_sync_net", {{"mode", "offline"}}, "dev_sync_net is only available in dev builds"},
      {"dev_account_project", {{"projectId", f.id}}, "dev_account_project is only available in dev builds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got got = call(c.name, c.args);
    EXPECT_EQ(got.said(), c.said);
    if (got.ok) {
      EXPECT_EQ(got.text, "null");
    }
  }
  EXPECT_TRUE(heard.lines().empty());
  EXPECT_EQ(dump(f.id), before);
  // The arguments are still read first.
  EXPECT_TRUE(call("save_bug_report").said().starts_with("invalid args `report` for command `save_bug_report`"));
  EXPECT_TRUE(call("dev_event_burst", json::object{{"n", -1}}).said().starts_with("invalid args `n`"));
}

}  // namespace
