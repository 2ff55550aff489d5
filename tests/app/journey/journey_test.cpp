// The whole program as a person meets it: `quorvella_app::main` on a screen of its own, against
// the local API server, driven only through its page's own controls (clicks, keys, the file
// dialogs it opens). One journey, in order: sign in by password, make a film, add a scene, write
// the Brief, add a PDF script, export the film. Each step is checked in the account's own SQLite
// file (opened read-only beside the running program) or on disk, with a snapshot
// (build/ui-shots/journey-*.png). A second run kills the program at a random step with SIGKILL,
// starts it again and finds everything the page had shown as saved. It runs only inside
// tests/support/keyring-session.sh (ctest's "journey"), where the sign-in is kept.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"
#include "core/account/cloud.hpp"
#include "core/db/sqlite.hpp"
#include "server/server.hpp"
#include "tests/app/page/page.hpp"
#include "tests/app/smoke/screen.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/program_view.hpp"
#include "tests/support/temp_dir.hpp"

// Named: the unity build joins this file with others.
namespace journey_test {

namespace fs = std::filesystem;
using quorvella_test::Page;
using quorvella_test::spin_until;
using quorvella_test::text_of;

constexpr const char* email = "ada@example.com";
constexpr const char* password = "a long enough password";
constexpr const char* film_name = "The Lighthouse";
constexpr const char* scene_text = "S02 Harbour at night";
constexpr const char* brief_text = "A keeper alone on the rock, the storm coming in.";

// The steps in the order a person takes them; a run reports each as "name ok" or "name: why".
const std::vector<std::string> steps{"sign-in", "film", "scene", "brief", "script", "export"};

// What each step leaves in the account's rows, once the page shows it done: a query and its answer.
struct Saved {
  std::string sql, want;
};
Saved saved_by(const std::string& step) {
  const std::string film = fmt::format("(SELECT id FROM projects WHERE name = '{}')", film_name);
  if (step == "sign-in") return {"SELECT count(*) FROM settings WHERE key = 'user_id'", "1"};
  if (step == "film") return {fmt::format("SELECT count(*) FROM projects WHERE name = '{}'", film_name), "1"};
  if (step == "scene")
    return {fmt::format("SELECT code || ' ' || title FROM scenes WHERE project_id = {} AND code = 'S02'", film), scene_text};
  if (step == "brief")
    return {fmt::format("SELECT text FROM brief_versions WHERE project_id = {} ORDER BY id DESC LIMIT 1", film), brief_text};
  if (step == "script")
    return {fmt::format("SELECT name || ' ' || kind || ' ' || pages FROM project_files WHERE project_id = {}", film),
            "lighthouse.pdf pdf 1"};
  return {};
}

// A JavaScript string literal.
std::string js(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// The account's database as the running program keeps it, read on a connection of its own.
class Rows {
 public:
  explicit Rows(fs::path home) : home_(std::move(home)) {}
  // The rows of `sql` ("" when there is no database yet or the query fails).
  std::string operator()(const std::string& sql) {
    for (const fs::path& file : files()) {
      auto c = quorvella_core::db::Connection::open(file, quorvella_core::db::OpenFlags::read_only);
      if (!c) continue;
      try {
        const std::string got = quorvella_test::rows(c.value(), sql);
        if (!got.empty()) return got;
      } catch (const std::exception&) {
      }
    }
    return "";
  }
  // Whether `sql` answers `want` within `seconds`.
  bool until(const std::string& sql, const std::string& want, double seconds = 20) {
    return spin_until([&] { return (*this)(sql) == want; }, seconds);
  }

 private:
  // Every database under the home: the account's folder is named at the first sign-in.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_ / "data", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "quorvella.db") out.push_back(it->path());
    return out;
  }
  fs::path home_;
};

// One start of the program in `home`: the journey's steps from `first` on, reported to `report`,
// one line a step. A step the page shows as done is reported only once it is in the rows.
class Journey {
 public:
  Journey(fs::path home, std::size_t first) : home_(std::move(home)), rows_(home_), first_(first) {}

  void run(Page& page) {
    for (std::size_t i = first_; i < steps.size(); ++i) {
      std::string why = one(page, steps[i]);
      // The page shows the step done: a kill from here on must lose none of it.
      if (why.empty()) std::ofstream(home_ / "shown", std::ios::app) << steps[i] << "\n";
      const Saved mark = saved_by(steps[i]);
      if (why.empty() && !mark.sql.empty() && !rows_.until(mark.sql, mark.want, 30))
        why = "not in the rows: " + rows_(mark.sql);
      page.snapshot("journey-" + steps[i]);
      std::ofstream(home_ / "report", std::ios::app) << steps[i] << (why.empty() ? " ok" : ": " + why) << "\n";
      if (!why.empty()) return;
    }
  }

 private:
  // Into the film from wherever the page is (a start again opens at home).
  // Clicks the element once it is there.
  static bool tap(Page& page, const std::string& selector, const std::string& text = "", double seconds = 20) {
    return page.until(fmt::format("[...document.querySelectorAll({0})].some((e) => !{1} || e.textContent.trim() === {1})",
                                  js(selector), js(text)),
                      seconds) &&
           page.click(selector, text);
  }
  // The film's own tab, from its row in the sidebar.
  static std::string film_tab(Page& page) {
    if (!tap(page, "[data-row=film]")) return "no film row";
    return page.until(R"js(document.querySelector("section.brief .brief-body"))js", 30) ? "" : "no Brief";
  }
  static std::string in_film() {
    return R"js(document.querySelector("[data-sidebar] .film-name-text")?.textContent === )js" + js(film_name);
  }
  static std::string open_film(Page& page) {
    if (page.until(in_film(), 0)) return "";
    if (!page.until(R"js(document.querySelector(".card"))js", 30)) return "no film card at home";
    page.click(".card");
    return page.until(in_film(), 30) ? "" : "the film didn't open from its card";
  }

  std::string one(Page& page, const std::string& step) {
    if (step == "sign-in") {
      const std::string ended = quorvella_test::sign_in_from_form(page, email, password);
      return ended == "app" ? "" : ended;
    }
    if (step == "film") {
      // A first film: home asks for its name at once.
      if (!page.until(R"js(document.querySelector('input[aria-label="Name the film"]'))js", 30))
        return "no name field: " + page.eval("return document.body.innerText.slice(0, 300);");
      page.type(R"(input[aria-label="Name the film"])", film_name);
      if (!page.click(".new-film button", "Create")) return "no Create button";
      if (!page.until(in_film(), 30)) return "the film didn't open";
      return "";
    }
    if (const std::string at = open_film(page); !at.empty()) return at;
    if (step == "scene") {
      // The button comes once the film's access is read.
      if (!tap(page, R"(button[aria-label="New scene"])")) return "no New scene button";
      // The field comes with the next free code; the name follows it.
      if (!page.until(R"js(document.querySelector('input[aria-label="New scene"]')?.value === "S02 ")js"))
        return "no field with the next code";
      page.type(R"(input[aria-label="New scene"])", scene_text);
      page.press("Enter");
      if (!page.until(R"js([...document.querySelectorAll("[data-row=scene]")].some((r) => r.textContent.includes("Harbour at night")))js"))
        return "no scene row on the page";
      return "";
    }
    if (step == "brief") {
      if (const std::string at = film_tab(page); !at.empty()) return at;
      // A click in the Brief starts the editing once the Brief is read; typed text goes in as a
      // keyboard's would.
      const bool editing = spin_until([&] {
        page.eval(R"js(document.querySelector("section.brief .brief-body")?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })); return 1;)js");
        return page.until(R"js(document.querySelector("section.brief")?.dataset.editing === "true")js", 0.5);
      }, 20);
      if (!editing) return "the Brief didn't open";
      page.eval("document.querySelector('[data-rich-text]').focus(); return document.execCommand('insertText', false, " +
                js(brief_text) + ");");
      if (!page.click(R"sel(section.brief button[title="Save (Esc)"])sel")) return "no Save";
      if (!page.until(R"js(document.querySelector("section.brief")?.dataset.editing === "false" &&
                           document.querySelector("[data-rich-text]")?.textContent === )js" + js(brief_text)))
        return "the Brief didn't close with its text";
      return "";
    }
    if (step == "script") {
      if (const std::string at = film_tab(page); !at.empty()) return at;
      const fs::path script = home_ / "scripts" / "lighthouse.pdf";
      fs::create_directories(script.parent_path());
      std::ofstream(script, std::ios::binary)
          << quorvella_test::tiny_pdf({{{72, 700, 18, "THE LIGHTHOUSE"}, {72, 660, 12, "INT. LAMP ROOM - NIGHT"}}});
      if (!tap(page, ".film-section[aria-label=Documents] .add-tile", "Add")) return "no Add";
      if (!page.open_file(script)) return "no open dialog";
      if (!page.until(R"js([...document.querySelectorAll(".document")].some((d) => d.textContent.includes("lighthouse")))js", 30))
        return "no document on the page";
      return "";
    }
    if (step == "export") {
      const fs::path out = home_ / "exports";
      fs::create_directories(out);
      if (!tap(page, "[data-sidebar] button.film-name")) return "no film name";
      if (!page.until(R"js([...document.querySelectorAll("[role=menu] [role=menuitem], [role=menu] button")].some((e) => e.textContent.includes("Export project")))js"))
        return "no menu";
      page.eval(R"js([...document.querySelectorAll("[role=menu] [role=menuitem], [role=menu] button")].find((e) => e.textContent.includes("Export project")).click(); return 1;)js");
      if (!page.choose_folder(out)) return "no folder dialog";
      if (!page.until(std::string(R"js(document.querySelector(".toast .toast-text")?.textContent === )js") + js(std::string("Exported ") + film_name), 60))
        return "no toast: " + page.eval(R"js(return document.querySelector(".toast")?.textContent ?? "none";)js");
      std::string files;
      for (const auto& e : fs::recursive_directory_iterator(out)) files += e.path().lexically_relative(out).string() + " ";
      return files.find("lighthouse.pdf") != std::string::npos ? "" : "the export holds " + files;
    }
    return "no such step";
  }

  fs::path home_;
  Rows rows_;
  std::size_t first_;
};

struct Start {
  std::size_t first = 0;
  bool busy = false;
  gint64 deadline = 0;
  fs::path home;
};

// Once the page has its account: the journey, then the program's own quit.
gboolean begin(gpointer data) {
  auto* s = static_cast<Start*>(data);
  GApplication* app = g_application_get_default();
  WebKitWebView* view = quorvella_test::program_view();
  if (g_get_monotonic_time() > s->deadline) {
    std::ofstream(s->home / "report", std::ios::app) << "timed out before the page\n";
    if (app != nullptr) g_application_quit(app);
    return G_SOURCE_REMOVE;
  }
  if (view == nullptr || app == nullptr) return G_SOURCE_CONTINUE;
  Page page(view);
  const std::string gate = page.gate();
  if (gate.empty() || gate == "empty") return G_SOURCE_CONTINUE;
  Journey(s->home, s->first).run(page);
  g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
  return G_SOURCE_REMOVE;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORVELLA_KEYRING") != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
    auto started = quorvella_server::Server::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
    ASSERT_TRUE(server->add_user(email, password, "Ada"));
    ASSERT_FALSE(screen.display().empty()) << "Xvfb didn't start";
  }

  // The program started in the home from the journey's step `first`; its wait status. With
  // `kill_after` > 0 the program is killed with SIGKILL as soon as the page has shown that many
  // steps done.
  int program(std::size_t first, std::size_t kill_after = 0) {
    const quorvella_core::account::BuiltIn service{server->base(), server->authorize_url(), "quorvella-local",
                                                   server->ca_file()};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DISPLAY", screen.display().c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      Start s{first, false, g_get_monotonic_time() + 60 * G_USEC_PER_SEC, home.path()};
      g_timeout_add(200, begin, &s);
      char name[] = "quorvella";
      char* argv[] = {name, nullptr};
      ::_exit(quorvella_app::main(1, argv, quorvella_app::assets::embedded(), service));
    }
    int status = 0;
    if (kill_after > 0) {
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (lines("shown").size() >= kill_after) {
          ::kill(pid, SIGKILL);
          break;
        }
        ::usleep(2000);
      }
    }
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

  std::unique_ptr<quorvella_server::Server> server;
  quorvella_test::Screen screen;
  quorvella_test::TempDir home;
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
  std::random_device seed;
  const std::size_t shown = std::uniform_int_distribution<std::size_t>(2, steps.size() - 1)(seed);
  SCOPED_TRACE("killed once " + steps[shown - 1] + " showed done");
  const int killed = program(0, shown);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed << " " << ::testing::PrintToString(reported());
  ASSERT_EQ(lines("shown"), std::vector<std::string>(steps.begin(), steps.begin() + static_cast<long>(shown)));
  Rows rows(home.path());
  for (std::size_t i = 0; i < shown; ++i) {
    const Saved mark = saved_by(steps[i]);
    EXPECT_EQ(rows(mark.sql), mark.want) << steps[i];
  }

  // Started again it goes on from the next step, signed in, the film there, and ends cleanly.
  fs::remove(home / "report");
  const int again = program(shown);
  EXPECT_EQ(reported(), all_ok(shown, steps.size()));
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
}

}  // namespace journey_test
