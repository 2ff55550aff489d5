// The Generate view of the program's own page on a film on this computer, its runs at the fake
// fal: a run pressed here goes "Waiting", then "Making", then shows its picture; Like, Delete and
// its Undo end in the core's rows, and "Save image…" writes the PNG where the save dialog was
// pointed. Signed in, the film must be brought in before it generates again, and says so.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/routing/routing.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvella_test::Page;

class GeneratePage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    // Polls come quickly; a run may wait in fal's queue as long as the test holds it there.
    quorvella_core::runs::Timing timing;
    timing.poll_wait = 50ms;
    timing.poll_wait_max = 100ms;
    timing.save_pause = 20ms;
    core.runner = quorvella_core::runs::Runner(db(), timing, rt.executor(), rt.blocking());
    core.runner.set_fal(quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key",
                                                             {fal.base(), fal.base(), fal.base(), 2s, 5s})
                            .value());
    core.runner.publish_to(core.hub);
    fal.file("p0.png", quorvella_test::photo(320, 180, ".png"));
    // Held in fal's queue until the test moves it on.
    fal.lifecycle({"IN_QUEUE"});
    quorvella_core::routing::take(core.projects_dir, core.hub,
                                  quorvella_base::json::parse_strict(R"({"table":{"routes":[],"policy":{}}})").value());
    namespace cg = quorvella_core::cloud_gen;
    cg::set_limit_clock({});
    for (const char* kind : {"studio", "image", "video"}) cg::remember(core.projects_dir, kind, std::nullopt);

    const quorvella_test::Got made = call("create_project", boost::json::object{{"name", "Lighthouse"}});
    ASSERT_TRUE(made.ok) << made.text;
    film = std::string(made.value().at("id").as_string());
    scene = q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S01'", film));
    ASSERT_FALSE(scene.empty());
    // Pressed before any sign-in, as a session on this computer alone does: a film of this
    // computer generates at fal only while nobody is signed in, and the page shows only to
    // someone signed in. The run waits in fal's queue.
    const quorvella_test::Got composed = call(
        "send_to_generator",
        boost::json::object{{"projectId", film},
                            {"settings", boost::json::object{{"prompt", "a lighthouse at dusk"},
                                                             {"model_id", "nano-banana-2"},
                                                             {"aspect", "16:9"},
                                                             {"count", 1},
                                                             {"references", boost::json::array{}}}}});
    ASSERT_TRUE(composed.ok) << composed.text;
    const quorvella_test::Got pressed =
        call("generate", boost::json::object{{"projectId", film}, {"sceneId", scene}, {"intentId", "intent-1"}});
    ASSERT_TRUE(pressed.ok) << pressed.text;
    run_id = std::string(pressed.value().as_string());
    ASSERT_TRUE(quorvella_test::spin_until([&] { return fal.submitted().size() == 1; }));
    ASSERT_EQ(signed_in_ahead(), "ok");
    ASSERT_EQ(q(fmt::format("SELECT account_id IS NULL FROM projects WHERE id = '{}'", film)), "1");
  }
  void TearDown() override {
    // No run task may still be talking to the fake once it closes.
    quorvella_test::spin_until(
        [&] {
          return q("SELECT count(*) FROM runs WHERE status IN ('submitting', 'queued', 'running', 'collecting')") ==
                 "0";
        },
        5);
  }

  // Opens the picture's own menu, as a right click does, and picks `item`.
  static bool pick(Page& page, const std::string& picture, const std::string& item) {
    const std::string opened = page.eval(fmt::format(R"js(
      const el = document.querySelector("[data-picture='{}']");
      if (!el) return false;
      const r = el.getBoundingClientRect();
      el.dispatchEvent(new MouseEvent("contextmenu", {{ bubbles: true, cancelable: true, clientX: r.x + 10, clientY: r.y + 10, button: 2 }}));
      return true;)js",
                                                     picture));
    if (opened != "true") return false;
    return page.until(fmt::format(R"js([...document.querySelectorAll("[role=menu] [role=menuitem]")].some((e) => e.textContent.includes({})))js",
                                  boost::json::serialize(boost::json::value(item)))) &&
           page.eval(fmt::format(R"js(
             const el = [...document.querySelectorAll("[role=menu] [role=menuitem]")].find((e) => e.textContent.includes({}));
             el.click();
             return true;)js",
                                 boost::json::serialize(boost::json::value(item)))) == "true";
  }

  std::string status_shown(Page& page) {
    return page.eval(R"js(return [...document.querySelectorAll("[data-run] [data-run-status]")].map((e) => e.textContent);)js");
  }
  std::string image_row(const std::string& column) const {
    return q(fmt::format("SELECT {} FROM images WHERE project_id = '{}'", column, film));
  }

  quorvella_test::FakeFal fal;
  std::string run_id;
};

TEST_F(GeneratePage, ARunPressedHereWaitsMakesAndShowsItsPictureWhoseActionsReachTheCore) {
  const fs::path saved = account_root.path() / "saved" / "lighthouse.png";
  fs::create_directories(saved.parent_path());
  start([&](Page& page) {
    open_local_generate(page);
    if (HasFatalFailure()) return;
    // Signed in, this computer's film is brought in before it generates here.
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-composer] [data-blocker=bring_in]")?.textContent
                                  .includes("Only on this computer. Bring it in to generate."))js"))
        << page.eval(R"js(return document.querySelector("[data-composer]").innerText;)js");

    // Sent to fal and held in its queue: one run, "Waiting".
    ASSERT_TRUE(page.until(R"js([...document.querySelectorAll("[data-run] [data-run-status]")].some((e) => e.textContent === "Waiting"))js", 30))
        << status_shown(page) << " " << q("SELECT status FROM runs");
    EXPECT_EQ(q(fmt::format("SELECT count(*) FROM runs WHERE project_id = '{}'", film)), "1");
    ASSERT_EQ(fal.submitted().size(), 1u);
    std::string status_path;
    for (const auto& r : fal.requests()) {
      if (r.method == "POST" && status_path.empty()) status_path = r.path + "/requests/req-1/status";
    }
    fal.script("GET", status_path, {quorvella_test::Scripted::json(200, R"({"status":"IN_PROGRESS"})")});
    ASSERT_TRUE(page.until(R"js([...document.querySelectorAll("[data-run] [data-run-status]")].some((e) => e.textContent === "Making"))js", 30))
        << status_shown(page);
    page.snapshot("program-generate-making");

    // Done: the batch shows its picture and no status.
    fal.script("GET", status_path, {quorvella_test::Scripted::json(200, R"({"status":"COMPLETED"})")});
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-run][data-status=done] [data-picture] img")?.naturalWidth > 0)js", 30))
        << status_shown(page);
    EXPECT_EQ(status_shown(page), "[]");
    EXPECT_EQ(q(fmt::format("SELECT status FROM runs WHERE id = '{}'", run_id)), "done");
    const std::string picture = image_row("id");
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(fal.submitted().size(), 1u);
    page.snapshot("program-generate-batch");

    // Like, in the viewer.
    ASSERT_TRUE(page.click(fmt::format("[data-picture='{}']", picture)));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-viewer] img")?.naturalWidth > 0)js"));
    ASSERT_TRUE(page.click("[data-viewer] button", "Like"));
    EXPECT_TRUE(page.until(R"js([...document.querySelectorAll("[data-viewer] button")].some((b) => b.textContent === "Unlike"))js"));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return image_row("liked") == "1"; })) << image_row("liked");
    page.snapshot("program-generate-viewer");
    ASSERT_TRUE(page.click("[data-viewer] button[aria-label=Close]"));
    ASSERT_TRUE(page.until(R"js(!document.querySelector("[data-viewer]"))js"));

    // Delete, asked first, then Undo from the toast.
    ASSERT_TRUE(pick(page, picture, "Delete"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=alertdialog]"))js"));
    page.snapshot("program-generate-delete-question");
    ASSERT_TRUE(page.click("[role=alertdialog] button", "Delete"));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return image_row("hidden_at IS NOT NULL") == "1"; }));
    EXPECT_TRUE(page.until(fmt::format(R"js(!document.querySelector("[data-picture='{}']"))js", picture)));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".toast .toast-text")?.textContent === "Deleted")js"));
    ASSERT_TRUE(page.click(".toast button", "Undo"));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return image_row("hidden_at IS NULL") == "1"; }));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-picture='{}']"))js", picture)));

    // "Save image…" writes the picture where the save dialog was pointed.
    ASSERT_TRUE(pick(page, picture, "Save image…"));
    ASSERT_TRUE(page.save_as(saved));
    EXPECT_TRUE(page.until(R"js(document.querySelector(".toast .toast-text")?.textContent === "Saved lighthouse.png")js"))
        << page.eval(R"js(return document.querySelector(".toast")?.textContent ?? "no toast";)js");
  });
  EXPECT_EQ(image_row("liked || ' ' || (hidden_at IS NULL)"), "1 1");
  const std::string written = quorvella_test::read_file(saved);
  EXPECT_EQ(written.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(written, quorvella_test::read_file(q(fmt::format("SELECT path FROM images_here WHERE project_id = '{}'", film))));
}

}  // namespace
