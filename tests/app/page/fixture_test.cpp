// The page tests' own tools, on the program's page with the sign-in kept in memory: a sign-in made
// ahead opens on home, a click or a typing with nothing to reach says so, and a snapshot is a PNG
// of the whole view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

using PageTools = quorvella_test::ProgramPage;

// A PNG's width and height from its header; 0×0 when it isn't one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[1] != 'P' || head[2] != 'N' || head[3] != 'G')
    return {0, 0};
  auto at = [&](int i) {
    return std::uint32_t{head[i]} << 24 | std::uint32_t{head[i + 1]} << 16 | std::uint32_t{head[i + 2]} << 8 | head[i + 3];
  };
  return {at(16), at(20)};
}

TEST_F(PageTools, ASignInMadeAheadOpensOnHomeAndASnapshotIsTheWholeView) {
  ASSERT_EQ(signed_in_ahead(), "ok");
  start([&](quorvella_test::Page& page) {
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-gate=app] button.account"))js"));
    EXPECT_EQ(page.gate(), "app");
    EXPECT_FALSE(page.click("button.account", "Nobody"));
    EXPECT_FALSE(page.type("input[type=nothing]", "x"));
    EXPECT_FALSE(page.until("false", 0.1));
    const std::filesystem::path shot = page.snapshot("page-tools-home");
    GtkAllocation shown{};
    gtk_widget_get_allocation(GTK_WIDGET(page.view()), &shown);
    EXPECT_EQ(png_size(shot), std::make_pair(static_cast<std::uint32_t>(shown.width), static_cast<std::uint32_t>(shown.height)));
  });
  EXPECT_EQ(server->count("POST", "/v1/auth/password"), 1u);
}

}  // namespace
