// The table against the page's contract (ui/contract/commands.json), to which the page's tests
// hold the mock: the same names, keys, byte commands and direct commands, and real answers of
// the shapes the contract gives.

#include <map>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "tests/app/commands/contract.hpp"
#include "tests/app/commands/fixture.hpp"

namespace {

namespace json = boost::json;
namespace commands = quorvella_app::commands;
using quorvella_test::Got;

using Contract = quorvella_test::Commands;

// The developer tools the page reaches outside its command layer.
const std::set<std::string> developer = {"dev_account_project", "dev_event_burst", "dev_sync_net",
                                         "perf_autorun",        "save_bug_report", "save_perf_report"};

TEST_F(Contract, NamesKeysBytesAndDirectCommandsAreThePagesOwn) {
  const json::object page = quorvella_test::contract();
  std::set<std::string> ours;
  for (const commands::Row& row : commands::page_rows()) {
    const std::string name(row.name);
    ours.insert(name);
    if (developer.contains(name)) {
      EXPECT_FALSE(page.contains(name)) << name;
      continue;
    }
    ASSERT_TRUE(page.contains(name)) << name << " is not in the page's contract";
    const json::object& entry = page.at(name).as_object();
    EXPECT_EQ(row.bytes, entry.contains("headers")) << name;
    json::array keys;
    for (const commands::Key& k : row.keys) keys.emplace_back(std::string(k.name));
    EXPECT_EQ(keys, row.bytes ? entry.at("headers") : entry.at("args")) << name;
    if (entry.at("set") == "direct") {
      EXPECT_EQ(row.form, commands::Form::worker) << name;
    }
  }
  for (const auto& [name, entry] : page) {
    EXPECT_TRUE(ours.contains(std::string(name))) << name << " is not in the table";
  }
  EXPECT_EQ(ours.size(), page.size() + developer.size());
}

TEST_F(Contract, EveryHandledCommandReadsItsFirstRequiredKeyFirst) {
  for (const commands::Row& row : commands::page_rows()) {
    if (commands::Table::page().find(row.name) == nullptr || row.bytes) continue;
    const commands::Key* first = nullptr;
    for (const commands::Key& k : row.keys) {
      if (!k.optional) {
        first = &k;
        break;
      }
    }
    if (first == nullptr) continue;
    const std::string name(row.name), key(first->name);
    EXPECT_EQ(call(name, json::object{}).said(),
              "invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " + key);
  }
}

TEST_F(Contract, RealAnswersHaveTheGivenShapes) {
  const json::object page = quorvella_test::contract();
  const Got made = call("create_project", json::object{{"name", "Shapes"}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string id(made.value().at("id").as_string());
  // A payload that succeeds, for each handled command whose result the contract gives.
  const std::map<std::string, json::object> samples = {
      {"list_projects", {}},
      {"project_cards", {}},
      {"rename_project", {{"projectId", id}, {"name", "Shapes 2"}}},
      {"show_project_in_finder", {{"projectId", id}}},
      {"get_view_state", {}},
      {"patch_view_state", {{"patch", json::object{{"tab", "home"}}}}},
      {"bring_ask", {}},
      {"bring_opened", {}},
      {"bring_answer", {{"yes", false}}},
      {"account_state", {}},
      {"workspaces", {}},
      {"sync_status", {}},
      {"update_state", {}},
      {"media_here", {{"projectId", id}, {"hash", "h"}, {"size", "1"}}},
      {"project_trash", {}},
      {"delete_project", {{"projectId", id}}},
      {"restore_project", {{"projectId", id}}},
      {"get_settings", {}},
      {"set_setting", {{"key", "display_name"}, {"value", "Ada"}}},
      {"list_models", {}},
      {"prices_shown", {}},
      {"routing_settings", {}},
      {"set_routing_choice", {{"choice", "fal"}}},
      {"set_studio_routing", {{"patch", json::object{}}}},
      {"has_fal_key", {}},
      {"key_refused", {}},
      {"key_needed", {}},
  };
  int checked = 0;
  for (const auto& [name, payload] : samples) {
    ASSERT_NE(commands::Table::page().find(name), nullptr) << name;
    const Got got = call(name, payload);
    ASSERT_TRUE(got.ok) << name << ": " << got.text;
    const json::value* shape = page.at(name).as_object().if_contains("result");
    ASSERT_NE(shape, nullptr) << name;
    EXPECT_TRUE(quorvella_test::fits(*shape, got.value())) << name << ": " << got.text;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(samples.size()));
}

}  // namespace
