// Quitting and relaunching against the recording shell: one flush however many ask, the page's
// answer or the timer, the close button, and a relaunch that starts or doesn't.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup/core.hpp"
#include "app/startup/menu.hpp"
#include "app/startup/quit.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/app/startup/flushes.hpp"
#include "tests/fakes/shell/recording.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace hub = quorvella_core::hub;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class CountingShell : public quorvella_test::FakeShell {
 public:
  void exit(int code) override {
    ++exits;
    if (outside != nullptr) ++*outside;
    FakeShell::exit(code);
  }
  std::atomic<int> exits{0};
  std::atomic<int>* outside = nullptr;  // counts too, and outlives the shell
};

// A shell whose `Core` has a hub we listen to.
struct Running {
  CountingShell shell;
  std::shared_ptr<hub::Hub> hub = std::make_shared<hub::Hub>();
  hub::Receiver<hub::AppEvent> rx = hub->subscribe();
  Running() { shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{hub})); }

  int flushes() { return quorvella_test::flushes(rx); }
};

bool wait_for_exit(CountingShell& shell, std::chrono::milliseconds limit) {
  const auto end = clock_type::now() + limit;
  while (!shell.exit_code() && clock_type::now() < end) std::this_thread::sleep_for(1ms);
  return shell.exit_code().has_value();
}

TEST(Quit, RacingRequestsSendOneFlushAndStartOneTimer) {
  Running r;
  std::atomic<bool> flag{false};
  std::thread a([&] { quorvella_app::startup::begin_quit(r.shell, flag, 50ms); });
  std::thread b([&] { quorvella_app::startup::begin_quit(r.shell, flag, 50ms); });
  a.join();
  b.join();
  EXPECT_EQ(r.flushes(), 1);
  ASSERT_TRUE(wait_for_exit(r.shell, 2s));
  // Joins the one timer: no exit can come after this.
  quorvella_app::cancel_quit_timer(r.shell);
  EXPECT_EQ(r.shell.exits.load(), 1);
  EXPECT_EQ(r.shell.exit_code(), 0);
}

TEST(Quit, WithoutCoreTheProgramEndsAtOnceWithoutFlush) {
  CountingShell shell;
  std::atomic<bool> flag{false};
  quorvella_app::startup::begin_quit(shell, flag, 10s);
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(flag.load());
}

TEST(Quit, FlushedEndsOnlyWhileQuitting) {
  Running r;
  std::atomic<bool> flag{false};
  quorvella_app::startup::flushed(r.shell, flag);
  EXPECT_FALSE(r.shell.exit_code());

  // The page's answer ends the program at once, long before the timer would.
  quorvella_app::startup::begin_quit(r.shell, flag, 1h);
  quorvella_app::startup::flushed(r.shell, flag);
  EXPECT_EQ(r.shell.exit_code(), 0);
  EXPECT_EQ(r.shell.exits.load(), 1);
}

TEST(Quit, APendingTimerNeverReachesAShellThatIsGone) {
  std::atomic<bool> flag{false};
  std::atomic<int> exits{0};
  auto r = std::make_unique<Running>();
  r->shell.outside = &exits;
  quorvella_app::startup::begin_quit(r->shell, flag, 1h);
  // Gone before the timer is due: the shell's state joins the timer as it goes, so it never
  // exits through the shell (an exit would touch freed memory).
  r.reset();
  EXPECT_EQ(exits.load(), 0);
}

TEST(Quit, ACancelledTimerLeavesTheProgramRunning) {
  Running r;
  std::atomic<bool> flag{false};
  quorvella_app::startup::begin_quit(r.shell, flag, 50ms);
  quorvella_app::cancel_quit_timer(r.shell);  // joins the timer's thread
  EXPECT_FALSE(r.shell.exit_code());
  EXPECT_EQ(r.shell.exits.load(), 0);
}

TEST(Quit, ASilentPageIsGivenSixHundredMilliseconds) {
  Running r;
  std::atomic<bool> flag{false};
  const auto start = clock_type::now();
  quorvella_app::startup::begin_quit(r.shell, flag, quorvella_app::flush_wait);
  ASSERT_TRUE(wait_for_exit(r.shell, 3s));
  EXPECT_GE(clock_type::now() - start, quorvella_app::flush_wait);
  EXPECT_EQ(r.flushes(), 1);
}

TEST(Quit, TheCloseButtonStartsQuittingThenCloses) {
  Running r;
  std::atomic<bool> flag{false};
  quorvella_test::FakeWindow window;
  window.on_close_request([&] { return quorvella_app::hold_close(r.shell, flag); });
  EXPECT_FALSE(window.request_close());
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(r.flushes(), 1);
  EXPECT_TRUE(window.request_close());
  EXPECT_EQ(r.flushes(), 0);
}

TEST(Relaunch, StartsTheProgramWithTheOneArgumentThenQuits) {
  quorvella_test::TempDir dir;
  const fs::path script = dir / "quorvella";
  const fs::path seen = dir / "seen";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << seen.string() << ".part'\nmv '"
                        << seen.string() << ".part' '" << seen.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  Running r;
  std::atomic<bool> flag{false};
  ASSERT_TRUE(quorvella_app::startup::relaunch(r.shell, script, flag, 50ms));
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(r.flushes(), 1);
  const auto end = clock_type::now() + 5s;
  while (!fs::exists(seen) && clock_type::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quorvella_test::slurp(seen), "1\n--relaunched\n");
  EXPECT_TRUE(wait_for_exit(r.shell, 2s));
}

TEST(Relaunch, AProgramThatCantStartLeavesThisOneRunning) {
  quorvella_test::TempDir dir;
  quorvella_test::LogCapture log;
  Running r;
  std::atomic<bool> flag{false};
  EXPECT_FALSE(quorvella_app::startup::relaunch(r.shell, dir / "missing", flag, 10ms));
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(r.flushes(), 0);
  // Nothing was started that could end it later.
  EXPECT_FALSE(r.shell.exit_code());
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || line.starts_with("error: couldn't reopen Quorvella on the account's folder: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
