// The canvas view of the program's own page over the real program: a scene's canvas opened from
// the film window, a liked picture dragged from its Inbox onto the board and then moved with the
// pointer, ⌘Z taking the move back, a note on the card and a reply to it; each step ends in the
// core's rows, and the renderer draws the card's picture in the program's web view.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::Page;

constexpr const char* view = "[data-slot=canvas]:not([hidden]) .canvas-view";

// The picture: two colours side by side, so the drawn card can be told from a black or empty one.
constexpr std::array<int, 3> card_left{220, 120, 40};
constexpr std::array<int, 3> card_right{40, 90, 200};

std::string two_colour_png(int width, int height) {
  const auto half = [&](int w, const std::array<int, 3>& colour) {
    return vips::VImage::black(w, height, vips::VImage::option()->set("bands", 3)) +
           std::vector<double>{double(colour[0]), double(colour[1]), double(colour[2])};
  };
  const vips::VImage both =
      half(width / 2, card_left).join(half(width - width / 2, card_right), VIPS_DIRECTION_HORIZONTAL);
  return quorvella_test::saved(
      both.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), ".png");
}

class CanvasPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    film_signed_in();
    if (HasFatalFailure()) return;
    // A picture brought in from this computer and liked: it waits in the scene canvas's Inbox.
    picture = add_picture("harbour.png", two_colour_png(320, 180));
    ASSERT_FALSE(picture.empty());
    const quorvella_test::Got liked =
        call("set_liked", boost::json::object{{"projectId", film}, {"imageId", picture}, {"liked", true}});
    ASSERT_TRUE(liked.ok) << liked.text;
  }

  // From home to the scene's canvas, as a person gets there.
  void open_canvas(Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30))
        << page.eval("return document.body.innerText.slice(0, 1000);");
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene)));
    ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
    ASSERT_TRUE(page.until(R"js(document.querySelector('[role=radio][aria-label="Canvas · Ctrl+E"]'))js"));
    ASSERT_TRUE(page.click(R"([role=radio][aria-label="Canvas · Ctrl+E"])"));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}")?.dataset.loaded === "yes")js", view), 30))
        << page.eval("return document.body.innerText.slice(0, 1000);");
  }

  // The pointer's press, moves and release over the canvas, from (x0, y0) to (x1, y1) in steps,
  // in the view's own pixels; the press lands on `on` (the view when empty).
  static std::string drag(Page& page, const std::string& on, double x0, double y0, double x1, double y1) {
    return page.eval(fmt::format(R"js(
      const v = document.querySelector({0});
      const r = v.getBoundingClientRect();
      const at = (x, y) => ({{ clientX: r.left + x, clientY: r.top + y, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true }});
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      const start = {1} ? document.querySelector({1}) : v;
      const s = start.getBoundingClientRect();
      const sx = {1} ? s.left - r.left + 20 : {2};
      const sy = {1} ? s.top - r.top + 20 : {3};
      start.dispatchEvent(new PointerEvent("pointerdown", at(sx, sy)));
      await frame();
      for (let i = 1; i <= 10; i++) {{
        v.dispatchEvent(new PointerEvent("pointermove", at(sx + ({4} - sx) * i / 10, sy + ({5} - sy) * i / 10)));
        await frame();
      }}
      v.dispatchEvent(new PointerEvent("pointerup", at({4}, {5})));
      return true;)js",
                                 boost::json::serialize(boost::json::value(view)),
                                 boost::json::serialize(boost::json::value(on)), x0, y0, x1, y1));
  }

  // The board point under the view's pixel (x, y), rounded: the camera from the board's transform.
  static std::string board_at(Page& page, double x, double y) {
    return page.eval(fmt::format(R"js(
      const v = document.querySelector({0});
      const m = new DOMMatrix(getComputedStyle(v.querySelector(".canvas-world")).transform);
      const [tx, ty, zoom] = [m.e, m.f, m.a];
      return [Math.round((({1}) - tx) / zoom), Math.round((({2}) - ty) / zoom)].join(" ");)js",
                                 boost::json::serialize(boost::json::value(view)), x, y));
  }


  // The renderer's pixels at a quarter and three quarters across the card and 60 px below it, as
  // nine numbers (red, green, blue each), after a few frames.
  static std::array<int, 9> card_pixels(Page& page, const std::string& card) {
    const std::string drawn = quorvella_test::text_of(page.eval(fmt::format(R"js(
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      for (let i = 0; i < 5; i++) await frame();
      const c = document.querySelector("{0} .canvas-gl canvas");
      if (!c) return "no canvas in the view";
      const gl = c.getContext("webgl2") ?? c.getContext("webgl");
      const card = document.querySelector("{0} [data-id='{1}']").getBoundingClientRect();
      const r = c.getBoundingClientRect();
      const k = c.width / r.width;
      const at = (x, y) => {{
        const px = new Uint8Array(4);
        gl.readPixels(Math.round((x - r.x) * k), Math.round(c.height - (y - r.y) * k), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return [...px].slice(0, 3).join(" ");
      }};
      const y = card.y + card.height / 2;
      return [at(card.x + card.width / 4, y), at(card.x + card.width * 3 / 4, y), at(card.x + card.width / 2, card.bottom + 60)].join(" ");)js",
                                                                        view, card)));
    std::array<int, 9> got{};
    got.fill(-1);
    std::sscanf(drawn.c_str(), "%d %d %d %d %d %d %d %d %d", &got[0], &got[1], &got[2], &got[3], &got[4], &got[5],
                &got[6], &got[7], &got[8]);
    return got;
  }

  // Whether the card's picture is drawn: its two halves in their colours, the board beside it.
  static bool drawn(const std::array<int, 9>& got) {
    const auto near = [&](std::size_t at, const std::array<int, 3>& want) {
      for (std::size_t i = 0; i < 3; i++)
        if (std::abs(got[at + i] - want[i]) > 24) return false;
      return true;
    };
    return near(0, card_left) && near(3, card_right) && near(6, {20, 20, 20});
  }

  std::string card_row(const std::string& columns) const {
    return q(fmt::format("SELECT {} FROM canvas_nodes WHERE image_id = '{}'", columns, picture));
  }

  std::string picture;
};

TEST_F(CanvasPage, ACardFromTheInboxIsPlacedMovedUndoneAndGetsANoteWithAReply) {
  start([&](Page& page) {
    // What the page warns of while the canvas starts, kept for a failure's message.
    page.eval(R"js(window.__warned = []; const w = console.warn; console.warn = (...a) => (window.__warned.push(a.map(String).join(" ")), w(...a)); return true;)js");
    open_canvas(page);
    if (HasFatalFailure()) return;
    // The page's one renderer sits under the page layer; which back end it took is logged.
    EXPECT_TRUE(page.until(R"js(document.querySelector(".canvas-gl canvas"))js", 20))
        << page.eval(R"js(const c = document.createElement("canvas");
                         return ["webgl2: " + !!c.getContext("webgl2"), "webgl: " + !!document.createElement("canvas").getContext("webgl"), ...window.__warned];)js");
    const std::string backend = page.eval(R"js(
      const c = document.querySelector(".canvas-gl canvas");
      if (!c) return "none";
      return c.getContext("webgl2") ? "webgl2" : c.getContext("webgl") ? "webgl" : "other";)js");
    std::printf("canvas renderer back end: %s\n", backend.c_str());
    RecordProperty("canvas_backend", backend);
    EXPECT_TRUE(backend == "\"webgl2\"" || backend == "\"webgl\"") << backend;
    page.snapshot("program-canvas-open");

    // From the Inbox onto the board: a card at the drop's rounded board point.
    ASSERT_TRUE(page.until(R"js([...document.querySelectorAll(".canvas-capsules button")].some((b) => b.textContent === "Inbox 1"))js"))
        << page.eval(R"js(return document.querySelector(".canvas-view")?.innerText ?? "no view";)js");
    ASSERT_TRUE(page.click(".canvas-capsules button", "Inbox 1"));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".canvas-drawer .inbox-picture"))js"));
    page.snapshot("program-canvas-inbox");
    const std::string dropped_at = quorvella_test::text_of(board_at(page, 700, 300));
    ASSERT_EQ(drag(page, ".canvas-drawer .inbox-picture", 0, 0, 700, 300), "true");
    ASSERT_TRUE(quorvella_test::spin_until([&] { return card_row("count(*)") == "1"; }, 20)) << card_row("count(*)");
    EXPECT_EQ(card_row("CAST(x AS INTEGER) || ' ' || CAST(y AS INTEGER)"), dropped_at);
    const std::string card = card_row("id");
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='{}']"))js", view, card)));
    ASSERT_TRUE(page.until(R"js(!document.querySelector(".canvas-drawer .inbox-picture"))js"));
    page.snapshot("program-canvas-placed");

    // The renderer drew the card's picture: its two halves in their colours, the board beside it.
    const std::array<int, 9> got = card_pixels(page, card);
    std::printf("card pixels (left, right, beside): %s\n", fmt::format("{}", fmt::join(got, " ")).c_str());
    EXPECT_TRUE(drawn(got)) << fmt::format("{}", fmt::join(got, " "));

    // Moved with the pointer, pressed on the card: it lands at its place plus the rounded move.
    const std::string placed = card_row("CAST(x AS INTEGER) || ' ' || CAST(y AS INTEGER)");
    const std::string press = page.eval(fmt::format(R"js(
      const r = document.querySelector("{0}").getBoundingClientRect();
      const c = document.querySelector("{0} [data-id='{1}']").getBoundingClientRect();
      return Math.round(c.left - r.left + 30) + " " + Math.round(c.top - r.top + 30);)js",
                                                    view, card));
    double px = 0;
    double py = 0;
    ASSERT_EQ(std::sscanf(quorvella_test::text_of(press).c_str(), "%lf %lf", &px, &py), 2) << press;
    const std::string moved_to = quorvella_test::text_of(page.eval(fmt::format(R"js(
      const zoom = Number(document.querySelector("{0}").dataset.zoom);
      const [x, y] = "{1}".split(" ").map(Number);
      return [Math.round(x + 103 / zoom), Math.round(y + 51 / zoom)].join(" ");)js",
                                                       view, placed)));
    ASSERT_EQ(drag(page, "", px, py, px + 103, py + 51), "true");
    EXPECT_TRUE(quorvella_test::spin_until(
        [&] { return card_row("CAST(x AS INTEGER) || ' ' || CAST(y AS INTEGER)") == moved_to; }, 20))
        << card_row("x || ' ' || y") << " against " << moved_to;
    page.snapshot("program-canvas-moved");

    // ⌘Z takes the move back.
    ASSERT_TRUE(page.press("z", "ctrl"));
    EXPECT_TRUE(quorvella_test::spin_until(
        [&] { return card_row("CAST(x AS INTEGER) || ' ' || CAST(y AS INTEGER)") == placed; }, 20))
        << card_row("x || ' ' || y") << " against " << placed;
    page.snapshot("program-canvas-undone");

    // A note on the selected card, which belongs to its picture, then a reply in its thread.
    ASSERT_EQ(page.eval(fmt::format(R"js(
      const v = document.querySelector("{0}");
      const r = v.getBoundingClientRect();
      const at = {{ clientX: r.left + {1}, clientY: r.top + {2}, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true }};
      v.dispatchEvent(new PointerEvent("pointerdown", at));
      v.dispatchEvent(new PointerEvent("pointerup", at));
      return true;)js",
                                  view, px, py)),
              "true");
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='{}']")?.dataset.selected === "true")js", view, card)));
    // N and the note typed at once after it, as the display brings keys: every key lands in the
    // note's field, in order.
    page.keys("n");
    page.keys("Warmer light on the water?");
    ASSERT_TRUE(page.until(R"js(document.querySelector('textarea[aria-label="New note"]')?.value === "Warmer light on the water?")js"))
        << page.eval(R"js(return [document.querySelector('textarea[aria-label="New note"]')?.value ?? "no field", document.activeElement?.outerHTML.slice(0, 80)];)js");
    ASSERT_TRUE(page.click(".note-thread button", "Add note"));
    const auto note_of = [&] {
      return q(fmt::format("SELECT id FROM notes WHERE image_id = '{}' AND parent_id IS NULL AND deleted_at IS NULL", picture));
    };
    ASSERT_TRUE(quorvella_test::spin_until([&] { return !note_of().empty(); }, 20))
        << q("SELECT ifnull(node_id, '-') || ' ' || ifnull(image_id, '-') || ' ' || ifnull(canvas_id, '-') || ' ' || text FROM notes") << " | "
        << page.eval(R"js(return [document.querySelector(".toast")?.textContent, document.querySelector(".note-thread")?.outerHTML];)js");
    const std::string note = note_of();
    EXPECT_EQ(q(fmt::format("SELECT text FROM notes WHERE id = '{}'", note)), "Warmer light on the water?");
    ASSERT_TRUE(page.until(R"js(document.querySelector(".note-pin[data-note]"))js"));
    page.snapshot("program-canvas-note");
    ASSERT_TRUE(page.click(".note-pin[data-note]"));
    ASSERT_TRUE(page.until(R"js(document.querySelector('textarea[aria-label="Reply"]'))js"));
    ASSERT_TRUE(page.type(R"(textarea[aria-label="Reply"])", "Tried it, much better"));
    ASSERT_TRUE(page.click(".note-thread button", "Reply"));
    EXPECT_TRUE(quorvella_test::spin_until(
        [&] { return q(fmt::format("SELECT text FROM notes WHERE parent_id = '{}'", note)) == "Tried it, much better"; },
        20))
        << q(fmt::format("SELECT text FROM notes WHERE parent_id = '{}'", note));
    EXPECT_TRUE(page.until(R"js(document.querySelector(".note-reply p")?.textContent === "Tried it, much better")js"));
    page.snapshot("program-canvas-note-reply");
  });
}

// The page's one renderer follows the canvas on screen: a scene's card still draws after another
// canvas tab and after the scene's Video tab. The pictures the page shows over the canvas (the
// Inbox, Compare) load through the media scheme, not from a stored path.
TEST_F(CanvasPage, PicturesDrawAfterOtherTabsAndTheInboxAndCompareLoadTheirPictures) {
  // Two more pictures placed as cards; the liked one waits in the Inbox.
  const std::string first = add_picture("dock.png", two_colour_png(352, 198));
  const std::string second = add_picture("pier.png", two_colour_png(384, 216));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const quorvella_test::Got doc = call("canvas_get", boost::json::object{{"projectId", film}, {"sceneId", scene}});
  ASSERT_TRUE(doc.ok) << doc.text;
  const auto card_op = [](const std::string& id, const std::string& image, int x) {
    return boost::json::object{{"op", "create"},
                               {"node", boost::json::object{{"id", id}, {"kind", "card"}, {"parent_id", nullptr},
                                                            {"image_id", image}, {"x", x}, {"y", 100}, {"w", 208},
                                                            {"h", 117}, {"z", 1}, {"name", nullptr}, {"folded", false},
                                                            {"data", boost::json::object{}}}}};
  };
  const quorvella_test::Got placed = call(
      "canvas_apply", boost::json::object{{"projectId", film},
                                          {"canvasId", doc.value().at("id")},
                                          {"ops", boost::json::array{card_op("k1", first, 300), card_op("k2", second, 560)}},
                                          {"opId", nullptr},
                                          {"base", nullptr}});
  ASSERT_TRUE(placed.ok) << placed.text;
  const std::string kind =
      q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND kind = 'character'", film));
  ASSERT_FALSE(kind.empty());
  // No thumbnails made yet, as for pictures that just came from another computer: the stored
  // thumbnail's path answers nothing, the picture's sizes are made when asked.
  std::error_code gone;
  fs::remove_all(fs::path(film_dir) / "thumbs", gone);

  start([&](Page& page) {
    open_canvas(page);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='k1']"))js", view)));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return drawn(card_pixels(page, "k1")); }, 20)) << "at first";

    // The Inbox's picture loads.
    // Each picture shown, not the square grey tile put in place of a picture that didn't load
    // (the page can't read the pixels of a media address): 16:9 like the pictures.
    const std::string loaded = R"js((() => {{
      const imgs = [...document.querySelectorAll("{}")];
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalHeight > 0 && Math.abs(i.naturalWidth / i.naturalHeight - 16 / 9) < 0.05);
    }})())js";
    ASSERT_TRUE(page.until(R"js([...document.querySelectorAll(".canvas-capsules button")].some((b) => b.textContent === "Inbox 1"))js"))
        << page.eval(R"js(return document.querySelector(".canvas-view:not([hidden])")?.innerText ?? "no view";)js");
    ASSERT_TRUE(page.click(".canvas-capsules button", "Inbox 1"));
    EXPECT_TRUE(page.until(fmt::format(fmt::runtime(loaded), ".canvas-drawer .inbox-grid img"), 10))
        << page.eval(R"js(return document.querySelector(".canvas-drawer")?.innerHTML;)js");
    page.snapshot("program-canvas-inbox-pictures");
    ASSERT_TRUE(page.click(".canvas-drawer [aria-label='Close Inbox']"));

    // Compare of the two cards.
    ASSERT_EQ(page.eval(fmt::format(R"js(
      const v = document.querySelector("{0}");
      for (const [i, id] of ["k1", "k2"].entries()) {{
        const c = v.querySelector(`[data-id='${{id}}']`).getBoundingClientRect();
        const at = {{ clientX: c.left + 30, clientY: c.top + 30, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true, shiftKey: i > 0 }};
        v.dispatchEvent(new PointerEvent("pointerdown", at));
        v.dispatchEvent(new PointerEvent("pointerup", at));
        await new Promise((done) => requestAnimationFrame(done));
      }}
      return true;)js",
                                    view)),
              "true");
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='k2']")?.dataset.selected === "true")js", view)));
    ASSERT_TRUE(page.press("c"));
    EXPECT_TRUE(page.until(fmt::format(fmt::runtime(loaded), ".canvas-compare img"), 10))
        << page.eval(R"js(return document.querySelector(".canvas-compare")?.innerHTML ?? "no Compare";)js");
    page.snapshot("program-canvas-compare");
    ASSERT_TRUE(page.click(".canvas-compare [aria-label='Close (Esc)']"));

    // Another canvas in its own tab, then back.
    ASSERT_TRUE(page.click(fmt::format("[data-row=kind][data-id='{}']", kind)));
    ASSERT_TRUE(page.until(fmt::format(
        R"js(document.querySelector("[data-slot=canvas][data-scene='{}']:not([hidden]) .canvas-view")?.dataset.loaded === "yes")js", kind)));
    ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='k1']"))js", view)));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return drawn(card_pixels(page, "k1")); }, 10)) << "after another canvas";
    page.snapshot("program-canvas-after-a-tab-switch");

    // The scene's Video tab, then its canvas again.
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=video][data-id='{}']"))js", scene)))
        << page.eval(R"js(return document.querySelector(".sidebar")?.innerText;)js");
    ASSERT_TRUE(page.click(fmt::format("[data-row=video][data-id='{}']", scene)));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".tab-view")?.dataset.shown === "video")js"));
    ASSERT_TRUE(page.click(fmt::format("[data-row=images][data-id='{}']", scene)));
    if (!page.until(R"js(document.querySelector(".tab-view")?.dataset.shown === "canvas")js", 3)) {
      ASSERT_TRUE(page.click(R"([role=radio][aria-label="Canvas · Ctrl+E"])"));
    }
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{} [data-id='k1']"))js", view)));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return drawn(card_pixels(page, "k1")); }, 10)) << "after the Video tab";
    page.snapshot("program-canvas-after-the-video-tab");
  });
}


// A liked picture on a canvas deleted in the scene's Generate, then that canvas shown (a kind
// folder's, or the scene's with the mode switch, which keeps the focus): Ctrl+Z there takes back
// nothing of Generate's, whatever has the focus, and the shortcuts sheet opens over it; Ctrl+Z back
// in Generate brings the picture back and takes its toast away, and on the canvas its card is
// drawn in its place at once and the sidebar counts it.
class DeletedBesideACanvas : public CanvasPage {
 protected:
  void walk(bool on_kind) {
    ASSERT_FALSE(add_picture("dock.png", two_colour_png(352, 198)).empty());
    ASSERT_FALSE(add_picture("pier.png", two_colour_png(384, 216)).empty());
    std::string place = scene;
    if (on_kind) {
      place = q("SELECT id FROM scenes WHERE project_id = '" + film + "' AND kind = 'character' AND deleted_at IS NULL");
      ASSERT_FALSE(place.empty()) << "no Characters folder";
    }
    const quorvella_test::Got doc = call("canvas_get", boost::json::object{{"projectId", film}, {"sceneId", place}});
    ASSERT_TRUE(doc.ok) << doc.text;
    const boost::json::object card{{"id", "k1"}, {"kind", "card"}, {"parent_id", nullptr}, {"image_id", picture},
                                   {"x", 300}, {"y", 100}, {"w", 208}, {"h", 117}, {"z", 1}, {"name", nullptr},
                                   {"folded", false}, {"data", boost::json::object{}}};
    ASSERT_TRUE(call("canvas_apply", boost::json::object{{"projectId", film},
                                                         {"canvasId", doc.value().at("id")},
                                                         {"ops", boost::json::array{boost::json::object{{"op", "create"}, {"node", card}}}},
                                                         {"opId", nullptr},
                                                         {"base", nullptr}})
                    .ok);
    const std::string count = fmt::format(R"js(document.querySelector("[data-row=images][data-id='{}'] .row-count")?.textContent)js", scene);
    const auto live_cards = [&] { return q(fmt::format("SELECT count(*) FROM live_canvas_nodes WHERE image_id = '{}'", picture)); };
    const auto hidden = [&] { return q(fmt::format("SELECT hidden_at IS NOT NULL FROM images WHERE id = '{}'", picture)); };
    const std::string the_card = fmt::format(R"js(document.querySelector("{} [data-id='k1']"))js", view);
    const std::string shots = on_kind ? "program-kind-canvas" : "program-scene-canvas";

    start([&](Page& page) {
      ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30));
      ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
      ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene)));
      ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
      ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-slot=generate] [data-picture='{}']"))js", picture), 30))
          << page.eval(R"js(return document.querySelector(".tab-view")?.innerText.slice(0, 1000);)js");
      ASSERT_TRUE(page.until(count + " === \"3\"")) << page.eval("return " + count + ";");

      // Deleted from its menu in Generate, asked first.
      ASSERT_EQ(page.eval(fmt::format(R"js(
        const el = document.querySelector("[data-slot=generate] [data-picture='{}']");
        const r = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent("contextmenu", {{ bubbles: true, cancelable: true, clientX: r.x + 10, clientY: r.y + 10, button: 2 }}));
        return true;)js",
                                      picture)),
                "true");
      ASSERT_TRUE(page.until(R"js([...document.querySelectorAll("[role=menu] [role=menuitem]")].some((e) => e.textContent.includes("Delete")))js"));
      ASSERT_EQ(page.eval(R"js([...document.querySelectorAll("[role=menu] [role=menuitem]")].find((e) => e.textContent.includes("Delete")).click(); return true;)js"),
                "true");
      ASSERT_TRUE(page.until(R"js(document.querySelector("[role=alertdialog]")?.textContent.includes("Delete this image?"))js"));
      ASSERT_TRUE(page.click("[role=alertdialog] button", "Delete"));
      ASSERT_TRUE(quorvella_test::spin_until([&] { return hidden() == "1" && live_cards() == "0"; }, 20))
          << hidden() << " | " << live_cards()
          << " | " << page.eval(R"js(return document.querySelector(".toast")?.textContent ?? "no toast";)js");
      ASSERT_TRUE(page.until(count + " === \"2\"")) << page.eval("return " + count + ";");

      // The canvas, as a person gets there: the kind's row, or the mode switch; either keeps the focus.
      const std::string there = on_kind ? fmt::format("[data-row=kind][data-id='{}']", place)
                                        : std::string(R"([role=radio][aria-label="Canvas · Ctrl+E"])");
      const auto show_canvas = [&] {
        const std::string at = quorvella_test::text_of(page.eval(fmt::format(R"js(
          const r = document.querySelector({}).getBoundingClientRect();
          return Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2);)js",
                                                                           boost::json::serialize(boost::json::value(there)))));
        double x = 0;
        double y = 0;
        ASSERT_EQ(std::sscanf(at.c_str(), "%lf %lf", &x, &y), 2) << at;
        page.click_at(x, y);
        ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}")?.dataset.loaded === "yes")js", view), 30));
      };
      show_canvas();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(page.until("!" + the_card));
      EXPECT_EQ(page.eval(R"js(return document.querySelector("[data-slot=assistant]") === null;)js"), "true")
          << "the assistant shows on the canvas";

      // Ctrl+Z on the canvas's screen, the focus where the click left it and then on the canvas:
      // Generate's delete stays.
      ASSERT_TRUE(page.press("z", "ctrl"));
      ASSERT_EQ(page.eval(fmt::format(R"js(document.querySelector("{}").focus(); return true;)js", view)), "true");
      ASSERT_TRUE(page.press("z", "ctrl"));
      // Ends at once if either press takes the delete back.
      quorvella_test::spin_until([&] { return hidden() + " " + live_cards() != "1 0"; }, 1.5);
      EXPECT_EQ(hidden() + " " + live_cards(), "1 0") << "Ctrl+Z on the canvas took back Generate's delete";
      // Its shortcuts sheet.
      ASSERT_TRUE(page.press("/", "ctrl"));
      EXPECT_TRUE(page.until(R"js(document.querySelector('[role=dialog][aria-label="Shortcuts"]'))js", 5));
      page.snapshot(shots + "-shortcuts");
      ASSERT_TRUE(page.press("Escape"));
      ASSERT_TRUE(page.until(R"js(!document.querySelector('[role=dialog][aria-label="Shortcuts"]'))js", 5));

      // Back in Generate, Ctrl+Z: the picture is back, and its toast went with the step.
      if (on_kind) ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
      else ASSERT_TRUE(page.click(R"([role=radio][aria-label="Generate · Ctrl+E"])"));
      ASSERT_TRUE(page.until("document.querySelector('[data-slot=generate]')"));
      ASSERT_EQ(page.eval("document.activeElement?.blur(); return true;"), "true");
      ASSERT_TRUE(page.press("z", "ctrl"));
      ASSERT_TRUE(quorvella_test::spin_until([&] { return hidden() == "0" && live_cards() == "1"; }, 20))
          << hidden() << " " << live_cards();
      EXPECT_TRUE(page.until(R"js(!document.querySelector(".toast .toast-text"))js", 3))
          << page.eval(R"js(return document.querySelector(".toast")?.textContent;)js");

      // On the canvas: its card drawn in its place at once, and counted.
      show_canvas();
      if (HasFatalFailure()) return;
      EXPECT_TRUE(page.until(the_card, 3)) << page.eval(fmt::format(R"js(return document.querySelector("{}")?.innerText;)js", view));
      if (page.eval("return !!" + the_card + ";") == "true") {
        EXPECT_TRUE(quorvella_test::spin_until([&] { return drawn(card_pixels(page, "k1")); }, 3))
            << fmt::format("{}", fmt::join(card_pixels(page, "k1"), " "));
      }
      const std::string open_row = fmt::format(R"js(
        const row = document.querySelector("[data-row=scene][data-id='{}']");
        if (row?.getAttribute("aria-expanded") === "false") row.querySelector(".chevron").click();
        return true;)js",
                                               scene);
      ASSERT_EQ(page.eval(open_row), "true");
      EXPECT_TRUE(page.until(count + " === \"3\"", 3)) << page.eval("return " + count + ";");
      page.snapshot(shots + "-undone-from-generate");
    });
  }
};

TEST_F(DeletedBesideACanvas, OnASceneCanvasCtrlZLeavesGenerateItsStepAndThePictureBackIsDrawnAtOnce) { walk(false); }
TEST_F(DeletedBesideACanvas, OnAKindFolderCanvasCtrlZLeavesGenerateItsStepAndThePictureBackIsDrawnAtOnce) { walk(true); }

}  // namespace
