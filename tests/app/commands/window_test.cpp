// The page's commands from a real page in a real window, through the dispatcher on a real core:
// a value, a decoder refusal and an unknown name, each as the page's call settles.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
using quorvella_test::eval;

using CommandsWindow = quorvella_test::Commands;

TEST_F(CommandsWindow, ThePageGetsValuesRefusalsAndNotFound) {
  quorvella_test::PageRun page;
  page.real = std::make_shared<commands::Dispatcher>(rt, [this] { return state.get(); },
                                                     commands::Services{{}, opener, {}, {}, {}});
  const std::string settle =
      "try { return await window.quorvellaShell.invoke(%s); } catch (e) { return 'refused: ' + "
      "((e && e.message !== undefined) ? e.message : e); }";
  auto script = [&](const std::string& call) {
    std::string s = settle;
    return s.replace(s.find("%s"), 2, call);
  };
  page.run([&](platform::GtkShell& shell) {
    const std::string made = eval(shell, script(R"js("create_project", {name: "Window Film"})js"));
    EXPECT_NE(made.find("\"name\":\"Window Film\""), std::string::npos) << made;
    EXPECT_EQ(eval(shell, script(R"js("rename_project", {name: 3})js")),
              "\"refused: invalid args `projectId` for command `rename_project`: command rename_project missing "
              "required key projectId\"");
    EXPECT_EQ(eval(shell, script(R"js("rename_projects", {})js")), "\"refused: Command rename_projects not found\"");
  });
  EXPECT_EQ(q("SELECT name FROM projects"), "Window Film");
}

}  // namespace
