// The whole program as a person meets it: `quorvella_app::main` on a screen of its own, against
// quorvella-server run as ./run.sh runs it, driven only through its page's own controls (clicks,
// keys, the file dialogs it opens). One journey, in order, in one start: sign in by password, make
// a film, add a scene, write the Brief, add a PDF script,
// generate pictures at the server, like one, mark it as a new character (the picture its locked
// one), place it on the scene's canvas with a note and a reply, generate a video at the server and
// write a note on one of its frames, ask the assistant for a scene (the fake model provider calls
// the film tool) and undo its card, export the film. Each step is checked in the account's own
// SQLite file (opened read-only beside the running program) or on disk, with a snapshot
// (build/ui-shots/journey-*.png). A second run kills the program with SIGKILL once the page shows
// a random step done, starts it again and finds everything the page had shown as saved. It runs
// only inside tests/support/keyring-session.sh (ctest's "journey" and "journey_killed"), where
// the sign-in is kept from one start to the next.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/journey/journey.hpp"
#include "tests/app/smoke/screen.hpp"
#include "tests/fakes/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

// Named: the unity build joins this file with others.
namespace journey_test {

// One start of the program, as the journey below spawns it: the steps from "first" to before
// "last" of QUORVELLA_JOURNEY_STEPS ("first last kill_at"), in QUORVELLA_JOURNEY_HOME, against the server of
// QUORVELLA_JOURNEY_SERVER ("base authorize ca"). It ends the process with the program's status.
TEST(JourneyProgram, RunsTheStepsItIsGiven) {
  if (env("QUORVELLA_JOURNEY_HOME").empty()) GTEST_SKIP() << "started by JourneyTest";
  ::_exit(run_program());
}

class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORVELLA_KEYRING") != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
    server = std::make_unique<ServerProcess>(home / "server");
    ASSERT_TRUE(server->answers()) << server->log();
    ASSERT_FALSE(screen.display().empty()) << "Xvfb didn't start";
    // Asked for a scene, the model calls the film tool, then says what it did.
    provider.script({quorvella_test::anthropic::tool_use("toolu_journey", "create_scenes",
                                                         R"({"items":[{"code":"S03","title":"The storm"}]})", 3,
                                                         "I'll add it."),
                     quorvella_test::anthropic::text({"Added S03 The storm."})});
    // The chat's name, asked of the model once the turn ends.
    provider.script({quorvella_test::anthropic::text({"The storm"})});
  }

  // The program started in the home for the journey's steps from `first` to before `last`; its
  // wait status. With `kill_after` > 0 the program is killed with SIGKILL as soon as the page has
  // shown that many steps done.
  int program(std::size_t first, std::size_t kill_after = 0, std::size_t last = steps.size()) {
    // A fresh process (this binary, as JourneyProgram), not a fork: this one holds threads of
    // libraries (the picture library's workers) that a fork would take over as ghosts.
    const quorvella_core::account::BuiltIn service = server->service();
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string(*e).starts_with("DISPLAY=")) vars.emplace_back(*e);
    vars.push_back("DISPLAY=" + screen.display());
    vars.push_back("QUORVELLA_JOURNEY_HOME=" + home.path().string());
    vars.push_back("QUORVELLA_JOURNEY_STEPS=" + std::to_string(first) + " " + std::to_string(last) + " " +
                   std::to_string(kill_after));
    vars.push_back("QUORVELLA_JOURNEY_SERVER=" + service.base + " " + service.authorize + " " + service.ca_file->string());
    vars.push_back("QUORVELLA_AGENT_BASE_ANTHROPIC=" + provider.base());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=JourneyProgram.RunsTheStepsItIsGiven";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  std::vector<std::string> lines(const char* file) const {
    std::vector<std::string> out;
    std::ifstream in(home / file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> reported() const { return lines("report"); }
  static std::vector<std::string> all_ok(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(steps[i] + " ok");
    return out;
  }

  quorvella_test::TempDir home;
  std::unique_ptr<ServerProcess> server;
  quorvella_test::FakeProvider provider{provider_key};
  quorvella_test::Screen screen;
};

TEST_F(JourneyTest, EveryStepDoneOnThePageIsInTheAccountsRowsAndTheProgramQuitsWithZero) {
  const auto began = std::chrono::steady_clock::now();
  const int status = program(0);
  EXPECT_EQ(reported(), all_ok(0, steps.size()));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::printf("journey: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

TEST_F(JourneyTest, KilledAtARandomStepAndStartedAgainItLosesNothingThePageShowedAsSaved) {
  // Killed once the page shows a step done, past the sign-in and before the export; the next
  // start must find the sign-in kept and every step shown in the rows.
  // QUORVELLA_JOURNEY_KILL=n repeats a run that was killed after n steps.
  std::random_device seed;
  const std::string asked = env("QUORVELLA_JOURNEY_KILL");
  const std::size_t shown =
      asked.empty() ? std::uniform_int_distribution<std::size_t>(2, steps.size() - 1)(seed) : std::stoul(asked);
  ASSERT_TRUE(shown >= 2 && shown < steps.size()) << shown;
  SCOPED_TRACE("killed once " + steps[shown - 1] + " showed done");
  const int killed = program(0, shown);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed << " " << ::testing::PrintToString(reported());
  ASSERT_EQ(lines("shown"), std::vector<std::string>(steps.begin(), steps.begin() + static_cast<long>(shown)));
  Rows rows(home.path());
  for (std::size_t i = 0; i < shown; ++i) {
    const Saved mark = saved_by(steps[i]);
    // A later step's mark on the same rows (the undo's on the assistant's scene) stands for both.
    bool later = false;
    for (std::size_t j = i + 1; j < shown; ++j) later = later || saved_by(steps[j]).sql == mark.sql;
    if (!later) {
      EXPECT_EQ(rows(mark.sql), mark.want) << steps[i];
    }
  }

  // Started again it goes on from the next step, signed in, the film there, and ends cleanly.
  fs::remove(home / "report");
  const int again = program(shown);
  EXPECT_EQ(reported(), all_ok(shown, steps.size()));
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
}

}  // namespace journey_test
