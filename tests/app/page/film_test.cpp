// The film window of the program's own page over the real program: a scene made, renamed,
// deleted and brought back from the sidebar, each step ending in the core's rows; the Brief saved
// by another editor while the page edits it, so the page's save is stale and "Put mine back" restores its
// text; the film exported into a folder with one picture's file gone from this computer.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hub/events.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::Page;
using quorvella_test::spin_until;

// The toast's text, and a button in it.
constexpr const char* toast_text = R"js(document.querySelector(".toast .toast-text")?.textContent)js";

class FilmPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    film_signed_in();
    if (HasFatalFailure()) return;
    // One picture in S01, for the export to copy or miss.
    ASSERT_FALSE(add_picture("pier.png", quorvella_test::photo(320, 180, ".png")).empty());
  }

  // The film's scenes in the core, in their order: "code title" each, deleted ones left out.
  std::string scenes() const {
    return q(fmt::format("SELECT group_concat(code || ' ' || title, ', ') FROM (SELECT code, title FROM scenes WHERE "
                         "project_id = '{}' AND kind = 'scene' AND deleted_at IS NULL ORDER BY position, code)",
                         film));
  }

  // The Brief as the core has it.
  boost::json::object brief() {
    const quorvella_test::Got got = call("get_brief", boost::json::object{{"projectId", film}});
    EXPECT_TRUE(got.ok) << got.text;
    return got.ok ? got.value().as_object() : boost::json::object{};
  }


  // Opens the menu of a sidebar row, or of the film's name when `row` is empty, and picks `item`.
  static void pick(Page& page, const std::string& row, const std::string& item) {
    const std::string opener = row.empty() ? ".film-name" : fmt::format("[data-row=scene][data-id='{}'] .row-options", row);
    ASSERT_TRUE(page.click(opener)) << opener;
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=menu]"))js"));
    ASSERT_TRUE(page.click("[role=menu] [role=menuitem]", item))
        << page.eval(R"js(return document.querySelector("[role=menu]").innerText;)js");
  }

  void open_film(Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30))
        << page.eval("return document.body.innerText.slice(0, 1000);");
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene), 30));
  }
};

TEST_F(FilmPage, ANewSceneIsRenamedDeletedAndBroughtBackInTheCore) {
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    page.snapshot("program-film-window");

    // "New scene" offers the next code; the name typed after it becomes the scene's title.
    ASSERT_TRUE(page.click(R"(button[aria-label="New scene"])"));
    ASSERT_TRUE(page.until(R"js(document.querySelector('input[aria-label="New scene"]')?.value === "S02 ")js"))
        << page.eval(R"js(return document.querySelector('input[aria-label="New scene"]')?.value ?? "no field";)js");
    ASSERT_TRUE(page.type(R"(input[aria-label="New scene"])", "S02 The pier at night"));
    ASSERT_TRUE(page.press("Enter"));
    ASSERT_TRUE(spin_until([&] { return scenes() == "S01 , S02 The pier at night"; }, 20)) << scenes();
    const std::string made = q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S02'", film));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", made)));
    page.snapshot("program-film-new-scene");

    // Renamed from its menu.
    pick(page, made, "Rename");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.until(R"js(document.querySelector('input[aria-label="Rename S02"]'))js"));
    ASSERT_TRUE(page.type(R"(input[aria-label="Rename S02"])", "S02 The pier"));
    ASSERT_TRUE(page.press("Enter"));
    EXPECT_TRUE(spin_until([&] { return scenes() == "S01 , S02 The pier"; }, 20)) << scenes();
    ASSERT_TRUE(page.until(R"js(!document.querySelector('input[aria-label="Rename S02"]'))js"));
    page.snapshot("program-film-renamed");

    // Empty, it goes at once; the toast's Undo brings it back.
    pick(page, made, "Delete");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.until(fmt::format(R"js({} === "Deleted S02")js", toast_text)))
        << page.eval(R"js(return document.body.innerText.slice(0, 1000);)js");
    EXPECT_TRUE(spin_until([&] { return scenes() == "S01 "; }, 20)) << scenes();
    EXPECT_TRUE(page.until(fmt::format(R"js(!document.querySelector("[data-row=scene][data-id='{}']"))js", made)));
    page.snapshot("program-film-deleted");
    ASSERT_TRUE(page.click(".toast button", "Undo"));
    EXPECT_TRUE(spin_until([&] { return scenes() == "S01 , S02 The pier"; }, 20)) << scenes();
    EXPECT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", made)));
    page.snapshot("program-film-undone");
  });
}

// The first typing of a fresh start: a click into the empty Brief while its editor is still on its
// way, then keys as the display brings them at once. Every key lands, in order, and the Brief
// keeps them.
TEST_F(FilmPage, KeysTypedAtOnceAfterAClickIntoAnEmptyBriefLandWholeAndInOrder) {
  ASSERT_EQ(std::string(brief().at("text").as_string()), "");
  const std::string typed = "lighthouse on the rocks at dawn";
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.click("[data-row=film]"));
    // Pressed on the Brief as soon as there is one, the editor's frame or its stand-in.
    ASSERT_TRUE(page.until(R"js(document.querySelector(".brief .brief-body"))js", 30));
    const std::string at = quorvella_test::text_of(page.eval(R"js(
      const r = document.querySelector(".brief .brief-body").getBoundingClientRect();
      return [document.querySelector(".brief").getAttribute("aria-busy") ?? "ready", Math.round(r.x + 40), Math.round(r.y + 12)].join(" ");)js"));
    char shown[16] = {};
    double x = 0;
    double y = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "%15s %lf %lf", shown, &x, &y), 3) << at;
    std::printf("the Brief when pressed: %s\n", shown);
    page.click_at(x, y);
    page.keys(typed, 15);
    const char* text = R"js((document.querySelector(".brief [data-rich-text]")?.textContent ?? ""))js";
    EXPECT_TRUE(page.until(fmt::format("{} === {}", text, boost::json::serialize(boost::json::value(typed))), 10))
        << page.eval(fmt::format("return {};", text));
    page.snapshot("program-film-brief-first-typing");
    ASSERT_TRUE(page.click(".brief [role=toolbar] button", "Done"))
        << page.eval(R"js(return document.querySelector(".brief")?.outerHTML.slice(0, 600);)js");
    EXPECT_TRUE(spin_until([&] { return std::string(brief().at("text").as_string()).find(typed) != std::string::npos; }, 20))
        << brief().at("text").as_string();
  });
}

// A picture whose file isn't here yet shows "Missing" in Generate; when the file arrives and the core
// says so ("media_ready", as a download's end does), the tile shows the picture without a reload.
TEST_F(FilmPage, AMissingPictureShowsOnceItsFileArrives) {
  const std::string picture = q(fmt::format("SELECT id FROM images WHERE project_id = '{}'", film));
  const std::string hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", picture));
  const fs::path file = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", picture));
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string bytes = quorvella_test::read_file(file);
  fs::remove(file);
  std::error_code gone;
  fs::remove_all(fs::path(film_dir) / "thumbs", gone);
  const std::string tile = fmt::format(R"js(document.querySelector("[data-slot=generate] [data-picture='{}']"))js", picture);
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
    ASSERT_TRUE(page.until(fmt::format("{}?.querySelector('[data-missing]')", tile), 30))
        << page.eval(fmt::format("return {}?.innerHTML ?? 'no tile';", tile));
    page.snapshot("program-generate-picture-missing");

    quorvella_test::write_file(file, bytes);
    core.hub.send(quorvella_core::hub::events::MediaReady{hash});
    EXPECT_TRUE(page.until(fmt::format("{}?.querySelector('img')?.naturalWidth > 0 && !{}.querySelector('[data-missing]')", tile, tile), 10))
        << page.eval(fmt::format("return {}?.innerHTML ?? 'no tile';", tile));
    page.snapshot("program-generate-picture-arrived");
  });
}

// The film made on this computer before the sign-in, as one stays until it is brought in: its
// Brief is its file alone. (An account's film takes a change of its file into its history, where
// a later save loses nothing of it.)
class FilmOfThisComputer : public FilmPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    local_film_signed_in();
  }
};

TEST_F(FilmOfThisComputer, ABriefSavedElsewhereMakesThePagesSaveStaleAndPutMineBackRestoresIt) {
  ASSERT_TRUE(call("save_brief", boost::json::object{{"projectId", film}, {"text", "# Harbour\n\nThe first draft."}}).ok);
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    // Signed in with a film of this computer, the page offers to bring it in: not now.
    if (page.until(R"js([...document.querySelectorAll(".dialog button")].some((b) => b.textContent.trim() === "Not now"))js", 5)) {
      ASSERT_TRUE(page.click(".dialog button", "Not now"));
    }
    ASSERT_TRUE(page.click("[data-row=film]"));
    const char* shown = R"js(document.querySelector(".brief [data-rich-text]")?.textContent ?? "")js";
    ASSERT_TRUE(page.until(fmt::format(R"js(({}).includes("The first draft."))js", shown), 30))
        << page.eval(R"js(return document.body.innerText.slice(0, 1000);)js");
    page.snapshot("program-film-tab");

    // Editing: a press on the text, then words typed at its end. The page saves whenever its
    // window loses focus, as when another window on the display takes it: counted for a failure.
    page.eval(R"js(window.__blurs = 0; window.addEventListener("blur", () => window.__blurs++); return true;)js");
    ASSERT_EQ(page.eval(R"js(document.querySelector(".brief-body").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })); return true;)js"),
              "true");
    // Typing needs the focus in the text, editable, and a selection there: under load the focus
    // can come a moment before the rest.
    ASSERT_TRUE(page.until(R"js(((e, s) => document.querySelector(".brief [role=toolbar]") && e?.closest("[data-rich-text]") && e.isContentEditable && s.rangeCount > 0 && e.contains(s.anchorNode))(document.activeElement, getSelection()))js"))
        << page.eval(R"js(return [document.activeElement?.outerHTML.slice(0, 200), !!document.querySelector(".brief [role=toolbar]")];)js");
    ASSERT_EQ(page.eval(R"js(return document.execCommand("insertText", false, " Mine.");)js"), "true");
    ASSERT_TRUE(page.until(fmt::format(R"js(({}).includes("The first draft. Mine."))js", shown)))
        << page.eval(fmt::format("return {};", shown));
    page.snapshot("program-film-brief-editing");

    // Meanwhile another editor saves the Brief's file on this computer.
    const fs::path file = q(fmt::format("SELECT context_path FROM projects WHERE id = '{}'", film));
    ASSERT_TRUE(fs::exists(file)) << file;
    quorvella_test::write_file(file, "# Harbour\n\nTheirs.\n");

    // The page's save is stale: their text shows, and the page keeps its own on the side.
    ASSERT_TRUE(page.click(".brief [role=toolbar] button", "Done"))
        << "the window lost focus " << page.eval("return window.__blurs;") << " times";
    ASSERT_TRUE(page.until(fmt::format(R"js({} === "The Brief changed outside the app. It's reloaded.")js", toast_text)))
        << page.eval(fmt::format("return [{} ?? null, document.querySelector('.brief').dataset.editing, {}];", toast_text, shown))
        << " | " << boost::json::serialize(brief());
    EXPECT_TRUE(page.until(fmt::format(R"js(({}).includes("Theirs."))js", shown))) << page.eval(fmt::format("return {};", shown));
    EXPECT_EQ(std::string(brief().at("text").as_string()), "# Harbour\n\nTheirs.\n");
    page.snapshot("program-film-brief-stale");

    // Put back, edited again, and saved over theirs.
    ASSERT_TRUE(page.click(".toast button", "Put mine back"));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".brief [role=toolbar]") && ({}).includes("Mine."))js", shown)))
        << page.eval(fmt::format("return {};", shown));
    page.snapshot("program-film-brief-put-back");
    ASSERT_TRUE(page.click(".brief [role=toolbar] button", "Done"));
    EXPECT_TRUE(spin_until([&] { return brief().at("text").as_string().find("Mine.") != boost::json::string::npos; }, 20))
        << brief().at("text").as_string();
    EXPECT_TRUE(page.until(R"js(!document.querySelector(".brief [role=toolbar]"))js"));
  });
}

TEST_F(FilmPage, AnExportWithAPicturesFileGoneSaysOneFileWasntOnThisComputer) {
  const std::string stored = q(fmt::format(
      "SELECT CASE WHEN in_uploads THEN 'uploads' ELSE 'images' END || '/' || hash || '.' || ext FROM images WHERE "
      "project_id = '{}'",
      film));
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(fs::remove(fs::path(film_dir) / stored)) << stored;
  quorvella_test::TempDir into;
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    pick(page, "", "Export project…");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.choose_folder(into.path()));
    EXPECT_EQ(page.dialog_title(), "Export project");
    ASSERT_TRUE(page.until(fmt::format(R"js(({} ?? "").startsWith("Exported "))js", toast_text), 60))
        << page.eval(fmt::format("return {} ?? null;", toast_text));
    EXPECT_EQ(quorvella_test::text_of(page.eval(fmt::format("return {};", toast_text))), "Exported Harbour. 1 file wasn't on this computer.");
    page.snapshot("program-film-exported");
  });
  // The export is a folder of its own in the chosen one, its manifest written.
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(into.path())) {
    ++folders;
    EXPECT_TRUE(fs::exists(entry.path() / "project.json")) << entry.path();
  }
  EXPECT_EQ(folders, 1);
}

}  // namespace
