// The whole program as a person meets it: `quorvella_app::main` on a screen of its own, against
// quorvella-server run as ./run.sh runs it, driven only through its page's own controls (clicks,
// keys, the file dialogs it opens). One journey, in order, in one start: sign in by password, make
// a film, add a scene, write the Brief, add a PDF script, generate pictures at the server, like
// one, mark it as a new character (the picture its locked one), place it on the scene's canvas
// with a note and a reply, generate a video at the server and write a note on one of its frames,
// ask the assistant for a scene (the fake model provider calls the film tool) and undo its card,
// share the film with another person, export the film. That person is on a second computer: the program in a home and a
// keyring of its own, signed in the same way, which finds the film shared, goes to where the
// first person is and shows the first one's cursor while that pointer moves. Each step is checked
// in the account's own SQLite file (opened read-only beside the running program), on the page or
// on disk, with a snapshot (build/ui-shots/journey-*.png, the second computer's
// journey-second-*.png). A second run kills one of the two programs with SIGKILL once its page
// shows a random step done, starts it again and finds everything the page had shown as saved.
// It runs only inside tests/support/keyring-session.sh (ctest's "journey" and "journey_killed"),
// where the sign-in is kept from one start to the next.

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
#include "tests/app/smoke/copy.hpp"
#include "tests/support/screen.hpp"
#include "tests/fakes/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"

// Named: the unity build joins this file with others.
namespace journey_test {

// One start of the program, as the journey below spawns it: the steps from "first" to before
// "last" of QUORVELLA_JOURNEY_STEPS ("first last kill_at"), in QUORVELLA_JOURNEY_HOME, against the server of
// QUORVELLA_JOURNEY_SERVER ("base authorize ca"). It ends the process with the program's status.
TEST(JourneyProgram, RunsTheStepsItIsGiven) {
  if (env("QUORVELLA_JOURNEY_HOME").empty() || env("QUORVELLA_JOURNEY_STEPS").empty())
    GTEST_SKIP() << "started by JourneyTest";
  ::_exit(run_program());
}

// The program started as JourneyProgram on `display`, `vars` over this process's environment; its
// wait status.
int program_with(const std::string& display, std::vector<std::string> vars) {
  const pid_t pid = quorvella_test::start_copy({"JourneyProgram.RunsTheStepsItIsGiven", display, std::move(vars)});
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}
std::string steps_var(std::size_t first, std::size_t last, std::size_t kill_after) {
  return fmt::format("QUORVELLA_JOURNEY_STEPS={} {} {}", first, last, kill_after);
}
std::vector<std::string> all_ok(const std::vector<std::string>& list, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(list[i] + " ok");
  return out;
}
// After a kill once `shown` steps of `list` were shown done: they are the ones the page showed,
// and what each left is in the rows of `home`.
void nothing_lost(const fs::path& home, const std::vector<std::string>& list, std::size_t shown) {
  ASSERT_EQ(lines_in(home / "shown"), std::vector<std::string>(list.begin(), list.begin() + static_cast<long>(shown)));
  Rows rows(home);
  for (std::size_t i = 0; i < shown; ++i) {
    const Saved mark = saved_by(list[i]);
    // A later step's mark on the same rows (the undo's on the assistant's scene) stands for both.
    bool later = mark.sql.empty();
    for (std::size_t j = i + 1; j < shown; ++j) later = later || saved_by(list[j]).sql == mark.sql;
    if (!later) {
      EXPECT_EQ(rows(mark.sql), mark.want) << list[i];
    }
  }
}

// The second computer, as JourneyTest starts it inside a keyring of its own so that its sign-in
// is kept from one start to the next: its steps in one start. With QUORVELLA_JOURNEY_KILLED_AT=n
// that start kills itself once its page has shown n steps done, nothing shown is lost, and a start
// again goes on from there.
TEST(JourneySecond, StartsOneAfterAnother) {
  if (env("QUORVELLA_JOURNEY_ROLE") != "second" || !env("QUORVELLA_JOURNEY_STEPS").empty())
    GTEST_SKIP() << "started by JourneyTest";
  ASSERT_EQ(env("QUORVELLA_KEYRING"), "service");
  const fs::path home = env("QUORVELLA_JOURNEY_HOME");
  const std::string display = env("DISPLAY");
  const std::size_t kill_at =
      env("QUORVELLA_JOURNEY_KILLED_AT").empty() ? 0 : std::stoul(env("QUORVELLA_JOURNEY_KILLED_AT"));
  const std::size_t n = second_steps.size();
  if (kill_at > 0) {
    const int killed = program_with(display, {steps_var(0, n, kill_at)});
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
        << killed << " " << ::testing::PrintToString(lines_in(home / "report"));
    nothing_lost(home, second_steps, kill_at);
    fs::rename(home / "report", home / "report.killed");
  }
  const int last = program_with(display, {steps_var(kill_at, n, 0)});
  EXPECT_EQ(lines_in(home / "report"), all_ok(second_steps, kill_at, n));
  EXPECT_TRUE(WIFEXITED(last) && WEXITSTATUS(last) == 0) << last;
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
  void TearDown() override {
    // Ended with whatever it started when the journey stopped short.
    quorvella_test::end_copy(second_pid);
    if (second_pid > 0) ::waitpid(second_pid, nullptr, 0);
  }

  std::vector<std::string> common() const {
    const quorvella_core::account::BuiltIn service = server->service();
    return {"QUORVELLA_JOURNEY_SERVER=" + service.base + " " + service.authorize + " " + service.ca_file->string(),
            "QUORVELLA_AGENT_BASE_ANTHROPIC=" + provider.base()};
  }

  // The second computer started beside the first, its sign-in at once; with `kill_after` > 0 its
  // second start is killed once its page has shown that many steps done.
  void second_started(std::size_t kill_after = 0) {
    fs::create_directories(second_home);
    std::vector<std::string> vars = common();
    vars.push_back("QUORVELLA_JOURNEY_HOME=" + second_home.string());
    vars.push_back("QUORVELLA_JOURNEY_OTHER=" + home.path().string());
    vars.push_back("QUORVELLA_JOURNEY_ROLE=second");
    vars.push_back("QUORVELLA_JOURNEY_KILLED_AT=" + std::to_string(kill_after));
    second_pid = quorvella_test::start_copy({"JourneySecond.StartsOneAfterAnother", screen.display(), vars, true});
    ASSERT_GT(second_pid, 0);
  }
  // Its last start ended: every start as it should have, and it quit with 0.
  void second_ended() {
    int status = 0;
    ASSERT_EQ(::waitpid(second_pid, &status, 0), second_pid);
    second_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The program started in the home for the journey's steps from `first` to before `last`; its
  // wait status. With `kill_after` > 0 the program is killed with SIGKILL as soon as the page has
  // shown that many steps done.
  int program(std::size_t first, std::size_t kill_after = 0, std::size_t last = steps.size()) {
    std::vector<std::string> vars = common();
    vars.push_back("QUORVELLA_JOURNEY_HOME=" + home.path().string());
    vars.push_back("QUORVELLA_JOURNEY_OTHER=" + second_home.string());
    vars.push_back(steps_var(first, last, kill_after));
    return program_with(screen.display(), vars);
  }

  std::vector<std::string> reported() const { return lines_in(home / "report"); }

  quorvella_test::TempDir home;
  fs::path second_home = home / "second";
  pid_t second_pid = -1;
  std::unique_ptr<ServerProcess> server;
  quorvella_test::FakeProvider provider{provider_key};
  quorvella_test::Screen screen;
};

TEST_F(JourneyTest, EveryStepDoneOnThePageIsInTheAccountsRowsAndTheProgramQuitsWithZero) {
  const auto began = std::chrono::steady_clock::now();
  second_started();
  const int status = program(0);
  EXPECT_EQ(reported(), all_ok(steps, 0, steps.size()));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  second_ended();
  std::printf("journey: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

TEST_F(JourneyTest, KilledAtARandomStepAndStartedAgainItLosesNothingThePageShowedAsSaved) {
  // One of the two programs killed once its page shows a step done, past the sign-in and before
  // its last step; the next start must find the sign-in kept and every step shown in the rows.
  // QUORVELLA_JOURNEY_KILL=n repeats a run whose first program was killed after n steps,
  // QUORVELLA_JOURNEY_KILL=second:n one whose second program was.
  // Any kill point of either, each as likely.
  std::random_device seed;
  const std::size_t firsts = steps.size() - 2;
  const std::size_t point = std::uniform_int_distribution<std::size_t>(0, firsts + second_steps.size() - 3)(seed);
  const std::string asked = env("QUORVELLA_JOURNEY_KILL");
  const bool second = asked.empty() ? point >= firsts : asked.starts_with("second:");
  const std::vector<std::string>& list = second ? second_steps : steps;
  const std::size_t shown = !asked.empty() ? std::stoul(second ? asked.substr(7) : asked)
                            : second       ? point - firsts + 2
                                           : point + 2;
  ASSERT_TRUE(shown >= 2 && shown < list.size()) << shown;
  SCOPED_TRACE(std::string(second ? "the second program" : "the first program") + " killed once " + list[shown - 1] +
               " showed done");
  second_started(second ? shown : 0);
  if (second) {
    // The second's own starts kill it and start it again; this one goes straight through.
    const int status = program(0);
    EXPECT_EQ(reported(), all_ok(steps, 0, steps.size()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    second_ended();
    return;
  }
  const int killed = program(0, shown);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed << " " << ::testing::PrintToString(reported());
  nothing_lost(home.path(), steps, shown);

  // Started again it goes on from the next step, signed in, the film there, and ends cleanly.
  fs::remove(home / "report");
  const int again = program(shown);
  EXPECT_EQ(reported(), all_ok(steps, shown, steps.size()));
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
  second_ended();
}

}  // namespace journey_test
