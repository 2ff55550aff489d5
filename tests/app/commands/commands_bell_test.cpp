// The bell's commands through the page's dispatcher on a real core: a mention's banner once,
// shown by the shell's notification service on a bus of the test's own and tapped back into the
// bell; without a service only logged; and what marking read announces.
#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/platform/gtk_shell.hpp"
#include "app/startup/core.hpp"
#include "app/startup/menu.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/fakes/shell/notification_daemon.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace hub = quorvella_core::hub;
namespace platform = quorvella_app::platform;
namespace commands = quorvella_app::commands;
using quorvella_test::Got;
using V = std::vector<std::string>;

constexpr const char* listener = "usr_me";

// A signed-in person with one film, one canvas and a note "ada" by somebody else, which the tests
// then hang mentions on.
class Bell : public quorvella_test::Commands {
 protected:
  Bell() : f(film()), cnv(canvas(f.id, f.s01)) {
    fs::create_directories(dir / f.id);
    sign_in(listener);
    quorvella_test::note(*this, "ada", f.id, {.canvas = cnv, .author_id = "usr_ada"});
  }

  // An unread mention of this person on a note of the film's canvas.
  void mention(const std::string& id, const std::string& project, const std::string& canvas, const std::string& note) {
    // The note's id goes in twice, as note_id and as thread_id, so a thread is opened by the id of
    // its note. read_at is left out and stays NULL, which is what unread() looks for. The text
    // keeps its raw mention form, so the tests can see it turned into "@Ann".
    sql(fmt::format("INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, note_id, thread_id, "
                    "canvas_id, text, created_at) VALUES ('{}', '{}', '{}', 'mention', 'Bo', 'notes', '{}', '{}', "
                    "'{}', 'look @[Ann](u:usr_1)', '{}')",
                    id, listener, project, note, note, canvas, quorvella_test::at(5)));
  }
  // The ids come back joined by commas, such as "m1,m2", and as an empty string once everything is
  // read.
  std::string unread() const { return q("SELECT id FROM notifications WHERE read_at IS NULL ORDER BY id"); }

  // Must stay above cnv: members are initialised in the order they are declared, and the canvas is
  // made from this film's id.
  quorvella_test::Film f;
  std::string cnv;
  quorvella_test::Heard heard{core.hub};
};

TEST_F(Bell, ABannerIsAnsweredOnceAndWithoutAServiceOnlyLogged) {
  mention("m1", f.id, cnv, "ada");
  quorvella_test::LogCapture log;
  const Got first = call("notification_banner", json::object{{"id", "m1"}});
  ASSERT_TRUE(first.ok) << first.text;
  const json::value pair = first.value();
  ASSERT_TRUE(pair.is_array());
  ASSERT_EQ(pair.as_array().size(), 2u);
  // rfind from position 0 is a test for the start of the string; the rest of the title is left
  // open.
  EXPECT_EQ(std::string(pair.at(0).as_string()).rfind("Bo mentioned you in ", 0), 0u) << pair.at(0);
  EXPECT_EQ(pair.at(1), json::value("look @Ann"));
  EXPECT_EQ(log.count("bell: the computer notification wasn't shown: no notification service"), 1);

  // The first answer used the banner up, although no service was there to show it. A repeat and an
  // unknown id both answer null, while a missing id is an error.
  EXPECT_EQ(call("notification_banner", json::object{{"id", "m1"}}).text, "null");
  EXPECT_EQ(call("notification_banner", json::object{{"id", "unknown"}}).text, "null");
  EXPECT_EQ(call("notification_banner", json::object{}).text,
            "invalid args `id` for command `notification_banner`: command notification_banner missing required key id");
  // Still one line: none of the three later calls tried to show anything.
  EXPECT_EQ(log.count("bell: the computer notification wasn't shown: no notification service"), 1);
  EXPECT_EQ(unread(), "m1");  // a banner marks nothing read
  EXPECT_TRUE(heard.lines().empty());
}

// The shell's service posts on the main thread, as the composition root hands it over.
TEST_F(Bell, TheShellShowsTheBannerAndItsTapOpensTheBellAtThatEntry) {
  quorvella_test::NotificationDaemon daemon;
  // The daemon has to be ready before the page runs, or the banner could be sent with nobody to
  // take it.
  ASSERT_TRUE(quorvella_test::spin_until([&] { return daemon.ready(); }));
  mention("m1", f.id, cnv, "ada");
  // Subscribed before the tap, so that the event the tap sends can't be missed.
  hub::Receiver<hub::AppEvent> rx = core.hub.subscribe();
  std::vector<std::string> opened;
  quorvella_test::PageRun page;
  page.run([&](platform::GtkShell& shell) {
    // The shell's core gets a copy of the hub, and the test relies on events sent through that
    // copy reaching rx, which subscribed to the original.
    shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{std::make_shared<hub::Hub>(core.hub)}));
    shell.notifications().on_action([&shell](std::string_view action, const json::object& extra) {
      quorvella_app::on_tap(quorvella_app::Surface{shell, shell.window(), shell.menu(), shell.events()}, action, extra);
    });
    commands::Services services{{}, opener, [&shell](platform::Notification n) {
                                  // The dispatcher may call this away from the main thread, so the
                                  // banner is moved into a task posted to the shell. The lambda is
                                  // mutable because a captured value can't be moved out of a const
                                  // one.
                                  shell.post([&shell, n = std::move(n)]() mutable { shell.notifications().post(std::move(n)); });
                                },
                                {},
                                {}};
    // The fixture's own dispatcher has no notification service, so a second one is built over the
    // same state with the shell's.
    commands::Dispatcher banners(rt, [this] { return state.get(); }, std::move(services));
    const Got got = quorvella_test::answer_of(banners, "notification_banner", json::object{{"id", "m1"}});
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(quorvella_test::answer_of(banners, "notification_banner", json::object{{"id", "m1"}}).text, "null");
    // The answer can arrive before the banner has crossed the bus, so the test spins until the
    // daemon holds it.
    ASSERT_TRUE(quorvella_test::spin_until([&] { return !daemon.posted().empty(); }));
    EXPECT_EQ(daemon.posted()[0].summary, std::string(got.value().at(0).as_string()));
    EXPECT_EQ(daemon.posted()[0].body, "look @Ann");
    daemon.tap(daemon.posted()[0].id);
    EXPECT_TRUE(quorvella_test::spin_until([&] {
      // Takes everything waiting in the receiver and keeps only bell_open; other events and the
      // variant's other case are passed over.
      while (auto e = rx.try_recv()) {
        if (const auto* event = std::get_if<hub::AppEvent>(&*e); event != nullptr && event->type() == "bell_open") {
          opened.push_back(json::serialize(hub::to_json(*event)));
        }
      }
      return !opened.empty();
    }));
  });
  // One banner for two calls, since the second was answered with null.
  EXPECT_EQ(daemon.posted().size(), 1u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(R"("id":"m1")"), std::string::npos) << opened[0];
}

TEST_F(Bell, MarkingReadAnnouncesOncePerFilmAndOnlyWhenAnythingWasRead) {
  const auto g = film("Other");
  const std::string other_canvas = canvas(g.id, g.s01);
  quorvella_test::note(*this, "bo", g.id, {.canvas = other_canvas, .author_id = "usr_ada"});
  mention("m1", f.id, cnv, "ada");
  mention("m2", f.id, cnv, "ada");
  mention("m3", g.id, other_canvas, "bo");
  const Got listed = call("notifications");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value().as_array().size(), 3u);

  // An empty list means no mentions, unlike a missing one, which further down marks everything
  // read. Neither it nor an unknown id changes a row or announces anything.
  for (const char* ids : {R"({"ids":[]})", R"({"ids":["gone"]})"}) {
    SCOPED_TRACE(ids);
    EXPECT_EQ(call("notifications_read", quorvella_base::json::parse_strict(ids).value()).text, "null");
    EXPECT_EQ(unread(), "m1,m2,m3");
    EXPECT_TRUE(heard.lines().empty());
  }
  EXPECT_EQ(call("thread_opened", json::object{{"projectId", f.id}, {"threadId", "nothing"}}).text, "null");
  EXPECT_TRUE(heard.lines().empty());

  // The thread id "bo" is the note that m3 hangs on, so only m3 is read and only its film is
  // announced.
  EXPECT_EQ(call("thread_opened", json::object{{"projectId", g.id}, {"threadId", "bo"}}).text, "null");
  EXPECT_EQ(unread(), "m1,m2");
  EXPECT_EQ(heard.lines(), (V{"notifications_changed", "canvas_changed " + g.id + " - r- you -"}));
  // Gives the second film an unread mention again, so the next call has something to read in both
  // films.
  mention("m4", g.id, other_canvas, "bo");

  EXPECT_EQ(call("notifications_read", json::object{}).text, "null");
  EXPECT_EQ(unread(), "");
  auto lines = heard.lines();
  // Three mentions are read, m1 and m2 in one film and m4 in the other: one general line and one
  // per film make three.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "notifications_changed");
  // The general line has to come first, but the films may follow in either order, so only the
  // lines after it are sorted.
  std::sort(lines.begin() + 1, lines.end());
  V films{"canvas_changed " + f.id + " - r- you -", "canvas_changed " + g.id + " - r- you -"};
  std::sort(films.begin(), films.end());
  EXPECT_EQ(V(lines.begin() + 1, lines.end()), films);
}

}  // namespace
