// The whole program as it starts: `quorvella_app::main` in a home with one film, on a laptop-sized
// screen of its own, against the local API server as ./run.sh configures it. The page shows its
// sign-in screen; a password sign-in from the page reaches home with the film's card; then it
// quits through its menu and ends with status 0. It runs only inside
// tests/support/keyring-session.sh (ctest's "smoke"), where the session is kept.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"
#include "app/state/init.hpp"
#include "app/version.hpp"
#include "core/api/films.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "server/server.hpp"
#include "tests/support/screen.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/program_view.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using quorvella_test::program_view;

struct Probe {
  gint64 deadline = 0;
  bool busy = false;
  bool signed_in = false;
  std::string seen;   // each state of the page it saw, in order, without repeats
  std::string window;
  const char* film = "The Lighthouse";
};

constexpr const char* email = "ada@example.com";
constexpr const char* password = "a long enough password";

// What the page shows and the cards it is answered; "" until the page has its account.
constexpr const char* look = R"js(
  const gate = document.querySelector("[data-gate]");
  if (!gate || gate.dataset.gate === "empty") return "";
  const cards = await window.quorvellaShell.invoke("project_cards", {});
  return gate.dataset.gate + ":" + cards.map((c) => c.name).join(",");)js";

gboolean probe(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->busy) return G_SOURCE_CONTINUE;
  GApplication* app = g_application_get_default();
  if (g_get_monotonic_time() > p->deadline) {
    p->seen += " timed out";
    if (app != nullptr) g_application_quit(app);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = program_view();
  if (view == nullptr || app == nullptr) return G_SOURCE_CONTINUE;
  p->busy = true;
  std::string answer = quorvella_test::eval(view, look);
  p->busy = false;
  // The window's place and size as GTK has them: "x,y widthxheight".
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  p->window = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
  if (answer != "\"\"" && (p->seen.empty() || !p->seen.ends_with(answer))) p->seen += (p->seen.empty() ? "" : " ") + answer;
  // Signed out, the page shows its sign-in screen; home's cards come through the same bridge.
  if (answer == std::string("\"sign-in:") + p->film + "\"" && !p->signed_in) {
    p->signed_in = true;
    p->busy = true;
    quorvella_test::eval(view, std::string("await window.quorvellaShell.invoke(\"sign_in_password\", {email: \"") +
                                   email + "\", password: \"" + password + "\"}); return 1;");
    p->busy = false;
  }
  if (answer == std::string("\"app:") + p->film + "\"") {
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

TEST(Smoke, TheProgramOpensInsideALaptopScreenSignsInFromItsPageToTheFilmAndQuitsWithZero) {
  const char* mode = std::getenv("QUORVELLA_KEYRING");
  if (mode == nullptr || std::string(mode) != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
  auto server = quorvella_server::Server::start();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(server.value()->add_user(email, password, "Ada"));
  // As ./run.sh points the program at the local server: its address, sign-in page and CA.
  const quorvella_core::account::BuiltIn service{server.value()->base(), server.value()->authorize_url(),
                                                 "quorvella-local", server.value()->ca_file()};
  const auto cloud = quorvella_core::account::CloudConfig::from_env(quorvella_app::version, service);
  quorvella_test::Screen screen;
  ASSERT_FALSE(screen.display().empty()) << "Xvfb didn't start";
  quorvella_test::TempDir home;
  const fs::path report = home / "probe.txt";
  const fs::path placed = home / "window.txt";
  const int status = quorvella_test::in_child([&] {
    ::setenv("DISPLAY", screen.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    Probe p;
    {
      quorvella_core::runtime::Runtime rt(1, 4);
      auto folders = quorvella_app::state::folders(home / "data" / quorvella_app::app_id, home.path(), "staging");
      auto built = quorvella_app::state::init(rt, folders, [](const fs::path&) { return std::nullopt; },
                                              cloud);
      if (!built) ::_exit(3);
      auto film = quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        return quorvella_core::api::create_project(built.value().core, p.film);
      });
      if (!film) ::_exit(4);
    }
    p.deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    g_timeout_add(200, probe, &p);
    char name[] = "quorvella";
    char* argv[] = {name, nullptr};
    const int code = quorvella_app::main(1, argv, quorvella_app::assets::embedded(), service);
    FILE* out = std::fopen(report.c_str(), "w");
    std::fputs(p.seen.c_str(), out);
    std::fclose(out);
    out = std::fopen(placed.c_str(), "w");
    std::fputs(p.window.c_str(), out);
    std::fclose(out);
    ::_exit(code);
  });
  EXPECT_EQ(quorvella_test::slurp(report), "\"sign-in:The Lighthouse\" \"app:The Lighthouse\"");
  // The default 1512×945 doesn't fit the screen: the window takes all of it, from its corner.
  EXPECT_EQ(quorvella_test::slurp(placed), "0,0 1280x800");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
