// Every app_tests process draws on an X server of its own. On one shared display a window that
// another test process maps takes the keyboard focus, and the page saves and leaves its editors
// when its window loses focus: a test typing into the Brief then found its editor gone.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/app/smoke/screen.hpp"

namespace {

class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    screen_ = std::make_unique<quorvella_test::Screen>("1280x1024x24");
    // Without Xvfb the tests keep the display they were given.
    if (screen_->display().empty()) return;
    ::setenv("DISPLAY", screen_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { screen_.reset(); }

 private:
  std::unique_ptr<quorvella_test::Screen> screen_;
};

[[maybe_unused]] ::testing::Environment* const own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
