// The frame-rate switch: over a list of our own both ways, and on the real web view.

#include <gtest/gtest.h>

#include "app/hz120.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace hz120 = quorvella_app::hz120;

// Stands in for a real feature list: disable() only records the index it is given and leaves the
// keys as they were, so a test can check which entry was picked and how often.
class Features : public hz120::FeatureList {
 public:
  explicit Features(std::vector<std::optional<std::string>> keys) : keys_(std::move(keys)) {}
  std::size_t count() const override { return keys_.size(); }
  // The index isn't checked, so callers must stay below count(); an entry may have no key at all.
  std::optional<std::string> key(std::size_t i) const override { return keys_[i]; }
  void disable(std::size_t i) override { disabled.push_back(i); }
  std::vector<std::size_t> disabled;

 private:
  std::vector<std::optional<std::string>> keys_;
};

TEST(Hz120, TheKeyIsFoundAndSwitchedOffElseTheReasonIsNamed) {
  // Index 2 is the wanted key with an extra X, so a prefix or substring match would stop there;
  // only an exact match that also gets past the empty entry 0 reaches index 3.
  Features with({std::nullopt, "WebGLEnabled", "PreferPageRenderingUpdatesNear60FPSEnabledX",
                 "PreferPageRenderingUpdatesNear60FPSEnabled"});
  // No value means success; otherwise the result is the reason, as the cases below expect.
  EXPECT_EQ(hz120::unlock_features(&with), std::nullopt);
  EXPECT_EQ(with.disabled, (std::vector<std::size_t>{3}));

  Features without({"WebGLEnabled", std::nullopt});
  EXPECT_EQ(hz120::unlock_features(&without), "the 60 fps feature");
  EXPECT_TRUE(without.disabled.empty());
  EXPECT_EQ(hz120::unlock_features(nullptr), "feature list");
  EXPECT_EQ(hz120::unlock_webview(nullptr), "no webview");
}

// A WebKitGTK without the feature is warned of, like any other missing piece.
TEST(Hz120, TheRealWebViewLogsItsOutcomeOncePerWindow) {
  quorvella_test::LogCapture log;
  quorvella_test::PageRun page;
  page.run([](quorvella_app::platform::GtkShell& shell) {
    hz120::unlock(shell.window());
    // The condition never holds, so the wait lasts its full 0.1 s, and a repeated message in that
    // time is counted below.
    quorvella_test::spin_until([] { return false; }, 0.1);
  });
  const int on = log.count("120 Hz: the 60 fps page-rendering cap is off");
  const int off = log.count("120 Hz unavailable (the 60 fps feature); the window runs at 60 Hz");
  // Either outcome passes, as it depends on the installed WebKitGTK; a sum of 1 rules out silence,
  // a repeat and both at once.
  EXPECT_EQ(on + off, 1);
  for (const std::string& line : log.lines()) {
    if (line.find("120 Hz") != std::string::npos) {
      // The level must fit the outcome: info when the cap went off, warning otherwise.
      EXPECT_TRUE(line.starts_with(on == 1 ? "info: " : "warning: ")) << line;
    }
  }
  std::printf("this WebKitGTK: %s\n", on == 1 ? "the feature was switched off" : "no such feature");
}

}  // namespace
