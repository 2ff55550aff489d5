// The program's first steps on its page, as ./test.sh takes them on the release build: signed in by
// password with a keyring that answers 12 s late (its daemon held still from the press, as behind
// a person's unlock prompt, while the page waits), then started again: a film, a scene, the Brief,
// a script, Generate, a liked picture made a character, and the canvas. Each step is checked in the
// account's rows as the journey checks it; the status is 0 when every step was done.
// Run it inside tests/support/keyring-session.sh on a display:
//   xvfb-run -a tests/support/keyring-session.sh build/release/bench/journey_steps

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/app/journey/journey.hpp"
#include "tests/app/smoke/copy.hpp"

namespace {

namespace fs = std::filesystem;

int start(const fs::path& home, const quorvella_core::account::BuiltIn& service, std::size_t first,
          std::size_t last, const std::vector<std::string>& more) {
  std::vector<std::string> vars{"QUORVELLA_JOURNEY_HOME=" + home.string(),
                                fmt::format("QUORVELLA_JOURNEY_STEPS={} {} 0", first, last),
                                "QUORVELLA_JOURNEY_SERVER=" + service.base + " " + service.authorize + " " +
                                    service.ca_file->string()};
  vars.insert(vars.end(), more.begin(), more.end());
  const pid_t pid = quorvella_test::start_copy({"", journey_test::env("DISPLAY"), vars, false, home / "program.log"});
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main() {
  if (!journey_test::env("QUORVELLA_JOURNEY_HOME").empty()) ::_exit(journey_test::run_program());
  if (journey_test::env("QUORVELLA_KEYRING") != "service" || journey_test::env("DISPLAY").empty()) {
    std::fprintf(stderr, "run it as: xvfb-run -a tests/support/keyring-session.sh journey_steps\n");
    return 2;
  }
  quorvella_test::TempDir root;
  const fs::path home = root.path() / "journey";
  fs::create_directories(home);
  journey_test::ServerProcess server(root.path() / "server");
  if (!server.answers()) {
    std::fprintf(stderr, "the server didn't answer:\n%s\n", server.log().c_str());
    return 1;
  }
  const auto& steps = journey_test::steps;
  const std::size_t last = static_cast<std::size_t>(std::find(steps.begin(), steps.end(), "canvas") - steps.begin()) + 1;
  bool ok = true;
  const auto run = [&](std::size_t first, std::size_t to, const std::vector<std::string>& more) {
    const auto began = std::chrono::steady_clock::now();
    const int status = start(home, server.service(), first, to, more);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("start for steps %zu–%zu: %.1f s, %s\n", first + 1, to, s,
                ended ? "ended with status 0" : fmt::format("ended with wait status {}", status).c_str());
    ok = ok && ended;
  };
  run(0, 1, {"QUORVELLA_JOURNEY_LATE_KEYRING=12"});
  run(1, last, {});
  const std::vector<std::string> report = journey_test::lines_in(home / "report");
  for (const std::string& line : report) {
    std::printf("step %s\n", line.c_str());
    ok = ok && line.ends_with(" ok");
  }
  ok = ok && report.size() == last;
  if (!ok) std::printf("the program's log:\n%s\n", quorvella_test::slurp(home / "program.log").c_str());
  return ok ? 0 : 1;
}
