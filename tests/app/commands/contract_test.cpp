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

// Compares both ways: each table row must be in the contract unless it is a developer tool, and
// each contract entry must be in the table.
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
    // An assertion that ends the test, because the lookup on the following line throws for an
    // absent name.
    ASSERT_TRUE(page.contains(name)) << name << " is not in the page's contract";
    const json::object& entry = page.at(name).as_object();
    EXPECT_EQ(row.bytes, entry.contains("headers")) << name;
    json::array keys;
    for (const commands::Key& k : row.keys) keys.emplace_back(std::string(k.name));
    // Arrays compare element by element, so the order in which a row declares its keys must match
    // the contract too. A byte command carries its keys as headers, hence the other list.
    EXPECT_EQ(keys, row.bytes ? entry.at("headers") : entry.at("args")) << name;
    // Holds in one direction only: a direct command must be a worker, but a worker need not be
    // marked direct.
    if (entry.at("set") == "direct") {
      EXPECT_EQ(row.form, commands::Form::worker) << name;
    }
  }
  for (const auto& [name, entry] : page) {
    EXPECT_TRUE(ours.contains(std::string(name))) << name << " is not in the table";
  }
  // Catches what the loops let pass, a developer name that has left the table. With 195 distinct
  // names and 6 developer tools, the contract has to hold 189.
  EXPECT_EQ(ours.size(), page.size() + developer.size());
}

// An empty payload makes the first required read fail, and the refusal names the key that was
// read. A handler that reads a later key first, or does other work that fails earlier, gives a
// different text.
TEST_F(Contract, EveryHandledCommandReadsItsFirstRequiredKeyFirst) {
  for (const commands::Row& row : commands::page_rows()) {
    // Rows without a handler have nothing to run, and byte commands do not take their keys from a
    // JSON payload.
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
  // Made before the samples, since several of their payloads need a real project id.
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
  // Uses EXPECT throughout because ASSERT returns without a value and cannot stand in a lambda
  // that returns one. A failed call gives null, which is why callers assert an object before
  // reading an id from it.
  auto check = [&](const std::string& name, const json::object& payload) -> json::value {
    EXPECT_NE(commands::Table::page().find(name), nullptr) << name;
    const Got got = call(name, payload);
    EXPECT_TRUE(got.ok) << name << ": " << got.text;
    if (!got.ok) return nullptr;
    const json::value* shape = page.at(name).as_object().if_contains("result");
    EXPECT_NE(shape, nullptr) << name;
    if (shape != nullptr) {
      EXPECT_TRUE(quorvella_test::fits(*shape, got.value())) << name << ": " << got.text;
    }
    ++checked;
    return got.value();
  };
  // The map runs in name order, not in the order written above. So delete_project comes before
  // media_here, project_trash, rename_project and restore_project, which must all succeed on a
  // deleted project, and the project is back before the canvas calls below. A new sample's name
  // decides where it runs.
  for (const auto& [name, payload] : samples) check(name, payload);
  // Compared here because the canvas checks below raise the same counter.
  EXPECT_EQ(checked, static_cast<int>(samples.size()));

  // The canvas commands, on a scene's canvas holding a group and on the film canvas with its window.
  const json::value scene = check("create_scene", {{"projectId", id}, {"code", "S09"}, {"title", "Harbour"}});
  ASSERT_TRUE(scene.is_object());
  const std::string scene_id(scene.at("id").as_string());
  const json::value doc = check("canvas_get", {{"projectId", id}, {"sceneId", scene_id}});
  ASSERT_TRUE(doc.is_object());
  const std::string canvas(doc.at("id").as_string());
  json::object group{{"id", "node_group"}, {"kind", "group"}, {"parent_id", nullptr}, {"image_id", nullptr}, {"x", 0},
                     {"y", 0}, {"w", 400}, {"h", 240}, {"z", 1}, {"name", "Group 1"}, {"folded", false},
                     {"data", json::object{{"b", 1}, {"a", 2}}}};
  check("canvas_apply", {{"projectId", id}, {"canvasId", canvas}, {"ops", json::array{json::object{{"op", "create"}, {"node", group}}}},
                         {"opId", "op-1"}, {"base", nullptr}});
  // An empty list fits any list shape without a look at its items, so this second read, with the
  // group in place, is what holds a node to its shape.
  const json::value again = check("canvas_get", {{"projectId", id}, {"sceneId", scene_id}});
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.at("nodes").as_array().size(), 1U);
  check("canvas_get", {{"projectId", id}, {"sceneId", nullptr}});
  check("canvas_set_state", {{"projectId", id}, {"canvasId", canvas}, {"state", json::object{{"dots", true}}}});
  // With no ids these two show that the call succeeds and its outer shape fits.
  check("image_uses", {{"projectId", id}, {"imageIds", json::array{}}});
  check("image_notes", {{"projectId", id}, {"imageIds", json::array{}}});
  check("scene_shot_covers", {{"projectId", id}, {"sceneId", scene_id}});
}

}  // namespace
