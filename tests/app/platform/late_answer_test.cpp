// A command answered long after the page asked, while the page was quiet and sent another
// command meanwhile: WebKit lets go of what it made for a quiet page after some seconds and makes
// it anew, so an answer must not lean on what it made for the question. WebKit's own frees go
// to its allocator, which the sanitizer doesn't watch, unless the process starts with "Malloc"
// set: each run is a copy of this binary started so.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/startup/child.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace platform = quorvella_app::platform;
using quorvella_test::eval;
using quorvella_test::PageRun;

constexpr const char* late_env = "QUORVELLA_TEST_LATE_ANSWER_S";

// In the copy: "slow" answers after `seconds`, from a worker; "quick" at once. The page sends
// "quick" a second before "slow" is answered, then one more command after it.
void take_the_late_answer(int seconds) {
  PageRun page;
  page.limit_s = seconds + 30;
  page.dispatcher->handlers["slow"] = [seconds](const boost::json::object&, platform::PageCallback answer) {
    std::thread([seconds, answer = std::move(answer)]() mutable {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      answer.value(boost::json::object{{"late", true}, {"text", std::string(100000, 'x')}});
    }).detach();
  };
  page.dispatcher->handlers["quick"] = [](const boost::json::object& args, platform::PageCallback answer) {
    answer.value(args);
  };
  page.run([seconds](platform::GtkShell& shell) {
    const std::string result = eval(shell, "const seconds = " + std::to_string(seconds) + R"js(;
      const shell = window.quorvellaShell;
      const slow = shell.invoke("slow", {});
      await new Promise((r) => setTimeout(r, (seconds - 1) * 1000));
      const quick = await shell.invoke("quick", { n: 1 });
      const late = await slow;
      const after = await shell.invoke("quick", { n: 2 });
      return [quick.n, late.late, late.text.length, after.n];
    )js");
    std::printf("late answer: %s\n", result.c_str());
  });
}

TEST(Bridge, AnAnswerAfterTheQuietPageSentAnotherCommandReachesItWhole) {
  if (const char* s = std::getenv(late_env)) {
    take_the_late_answer(std::atoi(s));
    return;
  }
  quorvella_test::TempDir dir;
  struct Run {
    int seconds;
    pid_t pid = 0;
  };
  std::vector<Run> runs{{2}, {12}};
  for (Run& r : runs) {
    const std::string filter = "--gtest_filter=Bridge.AnAnswerAfterTheQuietPageSentAnotherCommandReachesItWhole";
    const std::string out = (dir.path() / std::to_string(r.seconds)).string();
    std::vector<std::string> env{"Malloc=1", std::string(late_env) + "=" + std::to_string(r.seconds)};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    ASSERT_EQ(posix_spawn(&r.pid, self.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  for (Run& r : runs) {
    int status = 0;
    waitpid(r.pid, &status, 0);
    const std::string out = quorvella_test::slurp(dir.path() / std::to_string(r.seconds));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "answered after " << r.seconds << " s:\n" << out;
    EXPECT_NE(out.find("late answer: [1,true,100000,2]"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
  }
}

}  // namespace
