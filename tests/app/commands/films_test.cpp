// The film commands through the dispatcher, and showing a film's folder with the system's
// "open": the recording launcher, then GIO's own with a stub handler in a private desktop.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/platform/opener.hpp"
#include "tests/app/commands/contract.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
using quorvella_test::Got;

using Films = quorvella_test::Commands;

// Walks one film through its life with a single id and holds each answer against the contract's
// entry for that command. A failed call shows its sentence in the test's output.
TEST_F(Films, AnswersHaveThePagesShapes) {
  const json::object shapes = quorvella_test::contract();
  const Got made = call("create_project", json::object{{"name", "Night Shift"}});
  // A failure has to stop the test here: value() is null for it, and reading "id" from null would
  // throw instead of showing the sentence.
  ASSERT_TRUE(made.ok) << made.text;
  const std::string id(made.value().at("id").as_string());
  struct Case {
    const char* command;
    json::object payload;
  };
  // The order matters: the film is renamed, deleted, still deleted while the trash is read, then
  // restored, so that project_access below finds it again.
  const Case cases[] = {
      {"project_cards", {}},
      {"list_projects", {}},
      {"rename_project", {{"projectId", id}, {"name", "Day Shift"}}},
      {"delete_project", {{"projectId", id}}},
      {"project_trash", {}},
      {"restore_project", {{"projectId", id}}},
  };
  EXPECT_TRUE(quorvella_test::fits(shapes.at("create_project").at("result"), made.value()));
  for (const Case& c : cases) {
    const Got got = call(c.command, c.payload);
    ASSERT_TRUE(got.ok) << c.command << ": " << got.text;
    EXPECT_TRUE(quorvella_test::fits(shapes.at(c.command).at("result"), got.value())) << c.command << ": " << got.text;
  }
  const Got access = call("project_access", json::object{{"projectId", id}});
  // The whole text is compared, so the order of the keys and the null owner are both part of what
  // is expected.
  EXPECT_EQ(access.text, R"({"development":true,"owner":null})") << "a film of this computer has no role";
  // said() gives "ok" for a success, so a rename that went through would fail this comparison as
  // well.
  EXPECT_EQ(call("rename_project", json::object{{"projectId", "prj_gone"}, {"name", "X"}}).said(),
            "That project no longer exists");
}

// Runs on the recording launcher, so nothing really opens. The unknown film goes first, while the
// record is still empty, then one launch, then a launcher that refuses.
TEST_F(Films, ShowingAFolderOpensTheFilmsFolderOrSaysWhyNot) {
  const Got made = call("create_project", json::object{{"name", "Open Me"}});
  const std::string id(made.value().at("id").as_string());
  const std::string dir(made.value().at("dir").as_string());
  EXPECT_EQ(call("show_project_in_finder", json::object{{"projectId", "prj_gone"}}).said(), "That project no longer exists");
  EXPECT_TRUE(opener->opened().empty()) << "an unknown film starts nothing";
  // A success with nothing to report arrives as the JSON text null, not as an empty text.
  EXPECT_EQ(call("show_project_in_finder", json::object{{"projectId", id}}).text, "null");
  // Comparing the whole list proves there was exactly one launch, with the folder create_project
  // reported.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{dir});
  // From here the launcher fails with this sentence, and the page has to receive it word for word.
  opener->refuse("Failed to execute child process “xdg-open” (No such file or directory)");
  EXPECT_EQ(call("show_project_in_finder", json::object{{"projectId", id}}).said(),
            "Failed to execute child process “xdg-open” (No such file or directory)");
}

// Children of this process that have ended but were never reaped.
int zombies() {
  int n = 0;
  DIR* proc = opendir("/proc");
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    // The listing also holds names that are not processes. Where no stat can be read the entry is
    // skipped, and "." leads to the system-wide /proc/stat, whose first line has no ')' and is
    // skipped below.
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The second field is the program's name in brackets and may itself hold spaces or brackets,
    // so the fields are counted from the last ')'. In "42 (a) b) Z 7", the rest after ") " is "Z
    // 7": state Z, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // State Z alone is not enough: zombies of other parents on the machine must not count.
    if (state == "Z" && ppid == me) ++n;
  }
  closedir(proc);
  return n;
}

// A desktop whose handler of folders is a script that notes what it was given, then sleeps.
struct StubDesktop {
  // Declared first because members are initialised in order and the paths below are built from it.
  quorvella_test::TempDir home;
  fs::path log = home / "opened.txt";

  fs::path pause = home / "pause.txt";

  StubDesktop() {
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "config");
    const fs::path script = home / "stub.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and started. It appends with >>, so handlers running side by side each
    // add their line.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\nsleep " << sleep << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Registers the script as an application for inode/directory, the type of a folder; NoDisplay
    // keeps it out of menus but not from being a handler.
    std::ofstream(home / "data/applications/quorvella-stub.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stub\nExec=" << script.string()
        << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(home / "config/mimeapps.list") << "[Default Applications]\ninode/directory=quorvella-stub.desktop\n";
    // These variables steer where GIO looks for applications and defaults, so a StubDesktop has to
    // exist before the first folder is opened.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // A folder that is not created here, so the handlers installed on the machine are not found
    // through it.
    setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
  }

  // Reads the log afresh on each call, and gives an empty list while no handler has created it
  // yet.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Films, TheSystemOpenerHandsTheHandlerTheFolderWaitsForNothingAndLeavesNoZombie) {
  StubDesktop desk;
  // Shares the fixture's run-time and state, so a film made through call() is known here too; what
  // differs for this test is the launcher.
  commands::Dispatcher real(rt, [this] { return state.get(); }, commands::Services{{}, platform::system_opener(), {}, {}, {}});
  const Got made = call("create_project", json::object{{"name", "Stub Film"}});
  const std::string id(made.value().at("id").as_string());
  const fs::path dir(std::string(made.value().at("dir").as_string()));
  // Many launches in a row, so that a child left unreaped by any of them shows up in the count
  // below.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(quorvella_test::answer_of(real, "show_project_in_finder", json::object{{"projectId", id}}).text, "null");
  }
  // One limit of 10 s covers both waits below: for the lines, and for the ended handlers to be
  // reaped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desk.lines().size() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = desk.lines();
  // Checks the count first, so a lost or doubled launch is reported as such. The lines need no
  // order, since each must name the same folder.
  ASSERT_EQ(lines.size(), 50u);
  for (const auto& line : lines) EXPECT_EQ(line, fs::absolute(dir).string());
  // A handler that has written its line may not have ended yet; one that ended is reaped.
  while (zombies() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies(), 0);
  // A handler that keeps running is not waited for.
  std::ofstream(desk.pause) << "3";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorvella_test::answer_of(real, "show_project_in_finder", json::object{{"projectId", id}}).text, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
