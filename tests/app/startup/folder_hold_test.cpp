// The hold on the data folder at quit: a copy started while this one drains still gets an
// answer, nothing is brought forward, and it is started afresh once the claim is gone.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/single_instance.hpp"
#include "app/startup/folder_hold.hpp"
#include "app/startup/main.hpp"
#include "app/version.hpp"
#include "core/db/db.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quorvella_core::db;
namespace platform = quorvella_app::platform;
using quorvella_app::startup::FolderHold;
using namespace std::chrono_literals;

// The hand-over socket of this program in a runtime folder of the test's, as the other copy finds it.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const fs::path& dir) {
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) was_ = was;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeFolder() { was_ ? ::setenv("XDG_RUNTIME_DIR", was_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  std::optional<std::string> was_;
};

// What the relaunch found when it was called.
struct Relaunches {
  int calls = 0;
  int with_the_folder_free = 0;
  int with_nobody_listening = 0;
};

// This copy as main() holds the folder: claimed, listening, its bring-forward counted.
struct Holding {
  quorvella_test::TempDir dir;
  RuntimeFolder runtime{dir.path()};
  fs::path folder = dir / "data";
  fs::path socket;
  Relaunches relaunches;
  std::atomic<int> brought{0};
  std::unique_ptr<FolderHold> hold;

  Holding() {
    fs::create_directories(folder);
    socket = platform::handover_socket(quorvella_app::app_id).value();
    hold = std::make_unique<FolderHold>([this]() -> quorvella_core::Result<void> {
      ++relaunches.calls;
      if (db::claim_folder(folder)) ++relaunches.with_the_folder_free;
      if (!platform::hand_over(socket, std::string(2, '\0'))) ++relaunches.with_nobody_listening;
      return quorvella_core::success();
    });
    auto claim = db::claim_folder(folder);
    EXPECT_TRUE(claim) << claim.error();
    hold->keep(std::move(claim).value());
    auto started = platform::start_single_instance(socket, platform::handover_message("/", {}),
                                                   hold->answer([this](platform::HandOver) { ++brought; }));
    EXPECT_FALSE(started.handed_over);
    EXPECT_TRUE(started.listener);
    hold->listen(std::move(started.listener));
  }

  // A copy started now, through the program's own start: it hands over and ends.
  void start_another() {
    quorvella_test::LogCapture log;
    std::optional<std::string> failure;
    const quorvella_app::Claimed claimed = quorvella_app::claim_or_hand_over(folder, false, failure);
    EXPECT_TRUE(claimed.end);
    EXPECT_FALSE(claimed.claim);
    EXPECT_FALSE(failure) << *failure;
    // Not the three seconds' wait for a copy that doesn't answer.
    EXPECT_EQ(log.count("Quorvella is already open; brought it forward"), 1);
    EXPECT_EQ(log.count("another Quorvella holds the data folder and didn't answer; quitting"), 0);
  }

  bool wait_until_asked() const {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!hold->asked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return hold->asked();
  }
};

TEST(FolderHold, ACopyStartedWhileQuittingIsAnsweredThenStartedOnceTheFolderIsFree) {
  Holding h;
  h.hold->quit();
  // The run-time drains (an export, a large document) while the claim is still held.
  h.start_another();
  ASSERT_TRUE(h.wait_until_asked());
  EXPECT_EQ(h.brought.load(), 0);
  EXPECT_EQ(h.relaunches.calls, 0);
  // A second request starts no second copy.
  h.start_another();
  h.hold.reset();
  EXPECT_EQ(h.relaunches.calls, 1);
  EXPECT_EQ(h.relaunches.with_the_folder_free, 1);
  EXPECT_EQ(h.relaunches.with_nobody_listening, 1);
  EXPECT_EQ(h.brought.load(), 0);
}

TEST(FolderHold, ACopyStartedWhileRunningBringsThisOneForwardAndNothingStartsAtQuit) {
  Holding h;
  h.start_another();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (h.brought.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.brought.load(), 1);
  h.hold->quit();
  EXPECT_FALSE(h.hold->asked());
  h.hold.reset();
  EXPECT_EQ(h.relaunches.calls, 0);
}

}  // namespace
