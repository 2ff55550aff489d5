// Two copies of the whole program, two computers of one person: each `quorvella_app::main` in a
// HOME of its own and a keyring of its own (tests/support/keyring-session.sh around a copy of
// this binary), on one screen of their own, against the local API server. Each signs in by
// password from its page and quits; started again, signed in, one makes a film and a scene in it
// and the other finds the scene in its own database; both quit with status 0.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"
#include "app/version.hpp"
#include "core/account/cloud.hpp"
#include "server/server.hpp"
#include "tests/app/smoke/copy.hpp"
#include "tests/support/screen.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_view.hpp"
#include "tests/support/temp_dir.hpp"

// Named: the unity build joins this file with the smoke test's.
namespace two_copies_test {

namespace fs = std::filesystem;

constexpr const char* email = "ada@example.com";
constexpr const char* password = "a long enough password";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// One run of a copy: what its page showed, in order, and what it did.
struct Probe {
  gint64 deadline = 0;
  bool busy = false;
  bool asked = false;
  std::string role;   // "a" makes the film, "b" finds it
  std::string phase;  // "sign-in": signs in and quits; "sync": signed in from the start
  fs::path shared;    // the folder both copies see, for B's "found" file
  std::string seen;
  std::string shown;  // the gate last seen
};

// The page's gate, or "" while it has no account yet.
constexpr const char* gate = R"js(
  const gate = document.querySelector("[data-gate]");
  return gate && gate.dataset.gate !== "empty" ? gate.dataset.gate : "";)js";

// The scene codes of the film "Trip" as this copy's database has them, its asset groups left out
// ("" without the film).
constexpr const char* trip_scenes = R"js(
  const cards = await window.quorvellaShell.invoke("project_cards", {});
  const trip = cards.find((c) => c.name === "Trip");
  if (!trip) return "";
  const scenes = await window.quorvellaShell.invoke("list_scenes", {projectId: trip.id});
  return scenes.map((s) => s.code).filter((c) => /^S[0-9]/.test(c)).join(",");)js";

void note(Probe& p, const std::string& what) {
  if (p.seen.empty() || !p.seen.ends_with(what)) p.seen += (p.seen.empty() ? "" : " ") + what;
}

std::string run_js(Probe& p, WebKitWebView* view, const std::string& js) {
  p.busy = true;
  std::string answer = quorvella_test::eval(view, js);
  p.busy = false;
  return answer;
}

gboolean probe(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->busy) return G_SOURCE_CONTINUE;
  GApplication* app = g_application_get_default();
  if (g_get_monotonic_time() > p->deadline) {
    note(*p, "timed out");
    if (app != nullptr) g_application_quit(app);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = program_view();
  if (view == nullptr || app == nullptr) return G_SOURCE_CONTINUE;
  const std::string shown = run_js(*p, view, gate);
  if (shown != "\"\"" && shown != p->shown) note(*p, shown);
  p->shown = shown;
  auto quit = [&] {
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
    return G_SOURCE_REMOVE;
  };
  if (p->phase == "sign-in") {
    if (shown == "\"sign-in\"" && !p->asked) {
      p->asked = true;
      run_js(*p, view,
             std::string("await window.quorvellaShell.invoke(\"sign_in_password\", {email: \"") + email +
                 "\", password: \"" + password + "\"}); return 1;");
    }
    return shown == "\"app\"" ? quit() : G_SOURCE_CONTINUE;
  }
  if (shown != "\"app\"") return G_SOURCE_CONTINUE;
  if (p->role == "a") {
    if (!p->asked) {
      p->asked = true;
      note(*p, run_js(*p, view, R"js(
        const film = await window.quorvellaShell.invoke("create_project", {name: "Trip"});
        const scene = await window.quorvellaShell.invoke("create_scene", {projectId: film.id, code: "S09", title: "Harbour"});
        return "made " + scene.code;)js"));
    }
    // A stays up until B has the scene: its engine is what sends it.
    return fs::exists(p->shared / "found") ? quit() : G_SOURCE_CONTINUE;
  }
  const std::string codes = run_js(*p, view, trip_scenes);
  if (codes != "\"\"") note(*p, codes);
  if (codes.find("S09") == std::string::npos) return G_SOURCE_CONTINUE;
  std::ofstream(p->shared / "found") << codes;
  return quit();
}

// One run of the program in this copy's HOME; answers its exit status and what the page showed.
std::pair<int, std::string> one_run(const std::string& phase) {
  const fs::path home = env("QUORVELLA_COPY_HOME");
  const fs::path report = home / ("report." + phase);
  const int status = quorvella_test::in_child([&] {
    Probe p;
    p.role = env("QUORVELLA_COPY");
    p.phase = phase;
    p.shared = env("QUORVELLA_COPY_SHARED");
    p.deadline = g_get_monotonic_time() + 90 * G_USEC_PER_SEC;
    g_timeout_add(200, probe, &p);
    const quorvella_core::account::BuiltIn service{env("QUORVELLA_COPY_BASE"), env("QUORVELLA_COPY_AUTHORIZE"),
                                                   "quorvella-local", env("QUORVELLA_COPY_CA")};
    char name[] = "quorvella";
    char* argv[] = {name, nullptr};
    const int code = quorvella_app::main(1, argv, quorvella_app::assets::embedded(), service);
    std::ofstream(report) << p.seen;
    ::_exit(code);
  });
  return {status, quorvella_test::slurp(report)};
}

// A copy, as the test below starts it: both runs, their reports in its HOME.
TEST(TwoCopiesCopy, SignsInThenSyncs) {
  if (env("QUORVELLA_COPY").empty() || env("QUORVELLA_KEYRING") != "service") GTEST_SKIP() << "a copy of TwoCopies";
  const fs::path home = env("QUORVELLA_COPY_HOME");
  quorvella_test::live_in(home);
  for (const char* phase : {"sign-in", "sync"}) {
    auto [status, seen] = one_run(phase);
    std::ofstream(home / (std::string("status.") + phase))
        << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << ": " << status << " " << seen;
  }
}

// The scene codes of every database under `home`.
std::string scenes_under(const fs::path& home) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.path().filename() != "quorvella.db") continue;
    auto d = quorvella_test::open_db(e.path());
    out += quorvella_test::rows(*d.read(), "SELECT code, title FROM scenes WHERE code LIKE 'S%' ORDER BY code");
  }
  return out;
}

TEST(TwoCopies, ASceneMadeInOneIsInTheOthersDatabaseAndBothQuitCleanly) {
  auto server = quorvella_server::Server::start();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(server.value()->add_user(email, password, "Ada"));
  quorvella_test::Screen screen;
  ASSERT_FALSE(screen.display().empty()) << "Xvfb didn't start";
  quorvella_test::TempDir dir;
  pid_t pids[2] = {-1, -1};
  const char* roles[2] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    const fs::path home = dir / roles[i];
    fs::create_directories(home);
    pids[i] = quorvella_test::start_copy(
        {"TwoCopiesCopy.SignsInThenSyncs",
         screen.display(),
         {std::string("QUORVELLA_COPY=") + roles[i], "QUORVELLA_COPY_HOME=" + home.string(),
          "QUORVELLA_COPY_SHARED=" + dir.path().string(), "QUORVELLA_COPY_BASE=" + server.value()->base(),
          "QUORVELLA_COPY_AUTHORIZE=" + server.value()->authorize_url(),
          "QUORVELLA_COPY_CA=" + server.value()->ca_file().string()},
         true});
    ASSERT_GT(pids[i], 0);
  }
  int statuses[2] = {0, 0};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::waitpid(pids[i], &statuses[i], 0), pids[i]);
  for (int i = 0; i < 2; ++i) {
    const fs::path home = dir / roles[i];
    SCOPED_TRACE(roles[i]);
    EXPECT_EQ(quorvella_test::slurp(home / "report.sign-in"), "\"sign-in\" \"app\"");
    EXPECT_EQ(quorvella_test::slurp(home / "status.sign-in"), "0");
    EXPECT_EQ(quorvella_test::slurp(home / "status.sync"), "0");
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << statuses[i];
  }
  EXPECT_EQ(quorvella_test::slurp(dir / "a" / "report.sync"), "\"app\" \"made S09\"");
  // B may see the film before its new scene: what it found last is both.
  const std::string found = quorvella_test::slurp(dir / "b" / "report.sync");
  EXPECT_TRUE(found.starts_with("\"app\" ") && found.ends_with(" \"S01,S09\"")) << found;
  // The scene is in B's own database, as A made it, beside the one every new film starts with.
  EXPECT_EQ(scenes_under(dir / "b"), "S01|,S09|Harbour");
}

}  // namespace two_copies_test
