// The whole program as it starts: `quorvella_app::main` in a home with one film, until the
// page answers with the film's card; then it quits through its menu and ends with status 0.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  std::string seen;
  const char* film = "The Lighthouse";
};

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
    p->seen = "timed out: " + p->seen;
    if (app != nullptr) g_application_quit(app);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = program_view();
  if (view == nullptr || app == nullptr) return G_SOURCE_CONTINUE;
  p->busy = true;
  std::string answer = quorvella_test::eval(view, look);
  p->busy = false;
  p->seen = answer;
  // Signed out, the page shows its sign-in screen; home's cards come through the same bridge.
  if (answer == std::string("\"sign-in:") + p->film + "\"") {
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

TEST(Smoke, TheProgramOpensOnItsPageWithTheFilmAndQuitsWithZero) {
  quorvella_test::TempDir home;
  const fs::path report = home / "probe.txt";
  const int status = quorvella_test::in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // No keyring answers: the program starts without keys.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    Probe p;
    {
      quorvella_core::runtime::Runtime rt(1, 4);
      auto folders = quorvella_app::state::folders(home / "data" / quorvella_app::app_id, home.path(), "staging");
      auto built = quorvella_app::state::init(rt, folders, [](const fs::path&) { return std::nullopt; });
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
    const int code = quorvella_app::main(1, argv, quorvella_app::assets::embedded());
    FILE* out = std::fopen(report.c_str(), "w");
    std::fputs(p.seen.c_str(), out);
    std::fclose(out);
    ::_exit(code);
  });
  EXPECT_EQ(quorvella_test::slurp(report), "\"sign-in:The Lighthouse\"");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
