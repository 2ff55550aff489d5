// A notification banner posted through the desktop's notification daemon (our fake, on a bus of
// the test's own) and tapped.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/fakes/shell/notification_daemon.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace platform = quorvella_app::platform;
using quorvella_test::spin_until;

TEST(Notifications, ATapReachesTheHandlerWithTheExtraMap) {
  quorvella_test::NotificationDaemon daemon;
  // The fake daemon has to be ready before the page starts and posts to it.
  ASSERT_TRUE(spin_until([&] { return daemon.ready(); }));
  quorvella_test::PageRun page;
  std::vector<std::string> taps;
  page.run([&](platform::GtkShell& shell) {
    // Registered before the post, so the tap finds its handler. The extra map arrives parsed,
    // though it is posted as JSON text.
    shell.notifications().on_action([&](std::string_view action, const boost::json::object& extra) {
      taps.push_back(std::string(action) + " " + quorvella_base::json::write(extra));
    });
    shell.notifications().post({"Maya replied", "On shot 12", R"({"bell_line":"ntf_1","n":2})"});
    // An assert, because the lines below index the first banner.
    ASSERT_TRUE(spin_until([&] { return daemon.posted().size() == 1; }));
    EXPECT_EQ(daemon.posted()[0].summary, "Maya replied");
    EXPECT_EQ(daemon.posted()[0].body, "On shot 12");
    daemon.tap(daemon.posted()[0].id);
    EXPECT_TRUE(spin_until([&] { return !taps.empty(); }));
  });
  // One entry exactly: a tap delivered twice would fail here as well.
  EXPECT_EQ(taps, (std::vector<std::string>{R"(tap {"bell_line":"ntf_1","n":2})"}));
}

}  // namespace
