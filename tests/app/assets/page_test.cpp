// The page the program carries, in a real window: it loads from the page scheme, takes the
// shell's path (never asking for the mock), and with no core to answer shows the empty gate.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assets/embedded.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace platform = quorvella_app::platform;
using quorvella_test::eval;
using quorvella_test::PageRun;

// The embedded table, noting every path the page asks for.
class Recording final : public platform::AssetTable {
 public:
  std::optional<platform::Asset> find(std::string_view path) const override {
    {
      std::lock_guard lock(mutex);
      asked.emplace_back(path);
    }
    return inner->find(path);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::shared_ptr<const platform::AssetTable> inner = quorvella_app::assets::embedded();
  mutable std::mutex mutex;
  mutable std::vector<std::string> asked;
};

bool any_starts(const std::vector<std::string>& paths, std::string_view prefix) {
  return std::ranges::any_of(paths, [&](const std::string& p) { return p.starts_with(prefix); });
}

TEST(EmbeddedPage, LoadsInTheShellWithoutTheMockAndShowsTheEmptyGate) {
  auto recording = std::make_shared<Recording>();
  PageRun page;
  page.config.assets = recording;
  page.limit_s = 40;
  page.run([](platform::GtkShell& shell) {
    EXPECT_EQ(eval(shell, R"js(
      const deadline = Date.now() + 20000;
      while (!document.querySelector("#root [data-gate]") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      // Commands fail without a core: the gate stays empty rather than guessing an account.
      await new Promise((r) => setTimeout(r, 300));
      return [document.title, typeof window.quorvellaShell, typeof window.__mock,
              document.getElementById("root").innerHTML, document.getElementById("hud-portal") !== null];
    )js"),
              R"(["Quorvella","object","undefined","<div data-gate=\"empty\" class=\"gate-empty\"></div>",true])");
  });
  const auto paths = recording->paths();
  EXPECT_TRUE(std::ranges::find(paths, "/index.html") != paths.end());
  EXPECT_TRUE(any_starts(paths, "/assets/entry-"));
  EXPECT_TRUE(any_starts(paths, "/assets/main-"));
  // The shell's own command piece is loaded only on the in-shell path.
  EXPECT_TRUE(any_starts(paths, "/assets/shell-"));
  EXPECT_FALSE(any_starts(paths, "/assets/mock-"));
  for (const auto& p : paths) EXPECT_TRUE(recording->inner->find(p).has_value()) << p;
}

}  // namespace
