// The start-up commands as the page receives them through the dispatcher: their answers match
// the page's contract, nothing claims work it didn't do, and nothing reaches the core before it exists.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/commands/start.hpp"
#include "app/startup/quit.hpp"
#include "app/state/keychain.hpp"
#include "base/json.hpp"

namespace {

namespace json = boost::json;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;

struct Got {
  bool ok = false;
  std::string text;
};

struct Dispatch {
  platform::State state;
  std::vector<int> exits;
  commands::StartDispatcher dispatcher{[this] { return &state; }, [this](int code) { exits.push_back(code); }};

  Got call(std::string_view command, json::object args = {}) {
    Got got;
    dispatcher.invoke(command, args, platform::Answer([&](bool ok, std::string text) { got = {ok, std::move(text)}; }));
    return got;
  }
};

json::object contract() {
  std::ifstream in(std::string(QUORVELLA_SOURCE_DIR) + "/ui/contract/commands.json");
  std::stringstream all;
  all << in.rdbuf();
  const json::value whole = json::parse(all.str());
  json::object out;
  for (const auto& c : whole.at("commands").as_array()) out[c.at("name").as_string()] = c;
  return out;
}

// Whether `v` has the contract's shape: a type name, an object of keys, a list, or one of several.
bool fits(const json::value& shape, const json::value& v) {
  if (shape.is_string()) {
    const std::string names(shape.as_string());
    for (std::string_view t : {"string", "integer", "number", "boolean", "null", "object", "any"}) {
      if (names.find(t) == std::string::npos) continue;
      if (t == "any" || (t == "string" && v.is_string()) || (t == "integer" && v.is_int64()) ||
          (t == "number" && v.is_number()) || (t == "boolean" && v.is_bool()) || (t == "null" && v.is_null()) ||
          (t == "object" && v.is_object()))
        return true;
    }
    return false;
  }
  if (shape.is_array()) {
    const json::array& a = shape.as_array();
    if (a.size() == 1) {
      if (!v.is_array()) return false;
      for (const auto& item : v.as_array()) {
        if (!fits(a[0], item)) return false;
      }
      return true;
    }
    for (const auto& one : a) {
      if (fits(one, v)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  const json::object& o = v.as_object();
  std::size_t required = 0;
  for (const auto& [key, inner] : shape.as_object()) {
    std::string k(key);
    const bool optional = k.ends_with("?");
    if (optional) k.pop_back();
    const json::value* got = o.if_contains(k);
    if (got == nullptr) {
      if (!optional) return false;
      continue;
    }
    ++required;
    if (!fits(inner, *got)) return false;
  }
  return required == o.size();
}

TEST(StartCommands, AnswersFitThePagesContractAndTellAComputerWithoutAnAccount) {
  Dispatch d;
  const json::object shapes = contract();
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"account_state", R"({"phase":"signed_out","online":false,"refused":null,"user":null,"privacy":false,"terms":false})"},
      {"workspaces", R"({"on":false,"list":[],"current":null,"shared":{"count":0,"owner":null},"can_create":false})"},
      {"sync_status", R"({"state":"saved","pending":0,"projects":[]})"},
      {"update_state", "null"},
      {"media_here", "false"},
      {"bring_ask", R"({"count":0,"ask":false})"},
      {"bring_opened", "null"},
      {"bring_answer", "0"},
      {"flushed", "null"},
  };
  for (const Case& c : cases) {
    const Got got = d.call(c.command, {{"yes", false}, {"projectId", "prj_1"}, {"hash", "h"}, {"size", 1}});
    EXPECT_TRUE(got.ok) << c.command;
    EXPECT_EQ(got.text, c.answer) << c.command;
    ASSERT_TRUE(shapes.contains(c.command)) << c.command;
    EXPECT_TRUE(fits(shapes.at(c.command).at("result"), json::parse(got.text))) << c.command;
  }
  EXPECT_TRUE(d.exits.empty());
}

TEST(StartCommands, WorkThatNeedsAnAccountOrTheCoreIsRefused) {
  Dispatch d;
  for (const char* command : {"bring_one", "bring_retry"}) {
    EXPECT_EQ(d.call(command, {{"projectId", "prj_1"}}).text, commands::sign_in_first) << command;
  }
  const Got yes = d.call("bring_answer", {{"yes", true}});
  EXPECT_FALSE(yes.ok);
  EXPECT_EQ(yes.text, commands::sign_in_first);
  for (const char* command : {"project_cards", "list_projects", "get_view_state"}) {
    const Got got = d.call(command);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, commands::not_ready) << command;
  }
}

TEST(StartCommands, KeychainStatusAndFlushedFollowTheirFlags) {
  Dispatch d;
  quorvella_app::state::KEYCHAIN_REFUSED = true;
  EXPECT_EQ(d.call("keychain_status").text, "\"refused\"");
  quorvella_app::state::KEYCHAIN_REFUSED = false;
  EXPECT_EQ(d.call("keychain_status").text, "\"ok\"");
  quorvella_app::FLUSHING = true;
  EXPECT_EQ(d.call("flushed").text, "null");
  quorvella_app::FLUSHING = false;
  EXPECT_EQ(d.exits, std::vector<int>{0});
}

}  // namespace
