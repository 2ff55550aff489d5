// Every app_tests process draws on an X server of its own. On one shared display a window that
// another test process maps takes the keyboard focus, and the page saves and leaves its editors
// when its window loses focus: a test typing into the Brief then found its editor gone.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/screen.hpp"

namespace {

class OwnDisplay : public ::testing::Environment {
  static constexpr const char* marker = "QUORVELLA_TEST_OWN_DISPLAY";

 public:
  void SetUp() override {
    // A program this process starts (the journey's, run from this binary) draws where it is told.
    if (::getenv(marker) != nullptr) return;
    screen_ = std::make_unique<quorvella_test::Screen>("1280x1024x24");
    // Without Xvfb the tests keep the display they were given.
    if (screen_->display().empty()) return;
    ::setenv("DISPLAY", screen_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv(marker, "1", 1);
  }
  void TearDown() override { screen_.reset(); }

 private:
  std::unique_ptr<quorvella_test::Screen> screen_;
};

[[maybe_unused]] ::testing::Environment* const own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
