// The journey's steps on the page and one start of the program that takes them.

#include "tests/app/journey/journey.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"
#include "tests/app/page/page.hpp"
#include "tests/app/smoke/copy.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/program_view.hpp"

namespace journey_test {

using quorvella_test::Page;
using quorvella_test::text_of;

Saved saved_by(const std::string& step) {
  const std::string film = fmt::format("(SELECT id FROM projects WHERE name = '{}')", film_name);
  if (step == "sign-in") return {"SELECT count(*) FROM settings WHERE key = 'user_id'", "1"};
  if (step == "film") return {fmt::format("SELECT count(*) FROM projects WHERE name = '{}'", film_name), "1"};
  if (step == "scene")
    return {fmt::format("SELECT code || ' ' || title FROM scenes WHERE project_id = {} AND code = 'S02'", film), scene_text};
  if (step == "brief")
    return {fmt::format("SELECT text FROM brief_versions WHERE project_id = {} ORDER BY id DESC LIMIT 1", film), brief_text};
  if (step == "script")
    return {fmt::format("SELECT name || ' ' || kind || ' ' || pages FROM project_files WHERE project_id = {}", film),
            "lighthouse.pdf pdf 1"};
  const std::string scene = fmt::format("(SELECT id FROM scenes WHERE project_id = {} AND code = 'S02')", film);
  const std::string liked = fmt::format("(SELECT id FROM images WHERE project_id = {} AND liked = 1)", film);
  if (step == "generate")
    return {fmt::format("SELECT count(*) || ' ' || min(status) FROM runs WHERE project_id = {} AND scene_id = {} AND "
                        "media = 'image'",
                        film, scene),
            "1 done"};
  if (step == "like")
    return {fmt::format("SELECT count(*) FROM images WHERE project_id = {} AND scene_id = {} AND liked = 1", film, scene), "1"};
  // Marked as a new character, the picture is its locked one.
  if (step == "lock")
    return {fmt::format("SELECT code FROM scenes WHERE project_id = {0} AND deleted_at IS NULL AND kind != 'variant' AND "
                        "(locked_image_id = {1} OR id IN (SELECT parent_id FROM scenes WHERE kind = 'variant' AND "
                        "locked_image_id = {1} AND deleted_at IS NULL))",
                        film, liked),
            asset_name};
  if (step == "canvas")
    return {fmt::format("SELECT group_concat(n.text, ' / ') FROM (SELECT text FROM notes WHERE image_id = {} AND deleted_at IS NULL "
                        "ORDER BY parent_id IS NOT NULL, created_at) n",
                        liked),
            std::string(note_text) + " / " + reply_text};
  // S02's video made at the server, and the note on its frame.
  if (step == "video")
    return {
        fmt::format("SELECT r.status || ' ' || n.frame || ' ' || n.text FROM videos v JOIN runs r ON r.id = v.run_id "
                    "JOIN video_notes n ON n.video_id = v.id AND n.deleted_at IS NULL WHERE v.project_id = {} AND "
                    "v.scene_id = {}",
                    film, scene),
        fmt::format("done {} {}", noted_frame, frame_note)};
  // The assistant's scene, live once it is made and in the Trash once its card is undone.
  const std::string asked = fmt::format(
      "SELECT code || ' ' || title || ' ' || (deleted_at IS NULL) FROM scenes WHERE project_id = {} AND code = 'S03'", film);
  if (step == "assistant") return {asked, std::string(asked_scene) + " 1"};
  if (step == "undo") return {asked, std::string(asked_scene) + " 0"};
  // The film's members are the server's alone; the second computer has the film shared with it.
  if (step == "shared")
    return {fmt::format("SELECT name || ' ' || role FROM projects WHERE name = '{}'", film_name),
            std::string(film_name) + " editor"};
  return {};
}

// A JavaScript string literal.
std::string js(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

namespace {

// QUORVELLA_JOURNEY_LATE_KEYRING (seconds): the keyring's daemon is held still from the sign-in's
// press for that long, so each of the sign-in's keyring calls answers late, as behind a person's
// unlock prompt. A child of its own lets it go on, whatever becomes of the program meanwhile.
// Answers the seconds it holds it (0: not held).
int hold_keyring() {
  const int seconds = std::atoi(env("QUORVELLA_JOURNEY_LATE_KEYRING").c_str());
  if (seconds <= 0) return 0;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* answer =
      bus == nullptr ? nullptr
                     : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                   g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (bus != nullptr) g_object_unref(bus);
  if (answer == nullptr) {
    std::fprintf(stderr, "journey: no keyring daemon to hold: %s\n", error != nullptr ? error->message : "no bus");
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  guint32 daemon = 0;
  g_variant_get(answer, "(u)", &daemon);
  g_variant_unref(answer);
  const pid_t pid = static_cast<pid_t>(daemon);
  if (::fork() == 0) {
    ::sleep(static_cast<unsigned>(seconds));
    ::kill(pid, SIGCONT);
    ::_exit(0);
  }
  ::kill(pid, SIGSTOP);
  std::fprintf(stderr, "journey: the keyring answers %d s late\n", seconds);
  return seconds;
}

// One start of the program in `home`: the journey's steps from `first` on, reported to `report`,
// one line a step. A step the page shows as done is reported only once it is in the rows.
class Journey {
 public:
  // With `kill_at` > 0 the process kills itself with SIGKILL the moment the page has shown that
  // many steps done, counting the earlier starts' steps: a killer outside would come late under load,
  // once the next step had begun.
  // The second computer's steps when `second`; `other` is the other computer's home.
  Journey(fs::path home, std::size_t first, std::size_t last, std::size_t kill_at, bool second, fs::path other)
      : home_(std::move(home)),
        rows_(home_),
        first_(first),
        last_(last),
        kill_at_(kill_at),
        second_(second),
        other_(std::move(other)) {}

  void run(Page& page) {
    const std::vector<std::string>& steps = second_ ? second_steps : journey_test::steps;
    for (std::size_t i = first_; i < last_; ++i) {
      const auto began = std::chrono::steady_clock::now();
      std::string why = one(page, steps[i]);
      // The page shows the step done: a kill from here on must lose none of it.
      if (why.empty()) {
        std::ofstream(home_ / "shown", std::ios::app) << steps[i] << "\n";
        if (i + 1 == kill_at_) ::raise(SIGKILL);
      }
      if (!why.empty()) why += " | page errors: " + page.eval("return window.__journeyErrors;");
      const Saved mark = saved_by(steps[i]);
      if (why.empty() && !mark.sql.empty() && !rows_.until(mark.sql, mark.want, 30))
        why = "not in the rows: " + rows_(mark.sql);
      std::fprintf(stderr, "journey step %s: %s in %.1f s\n", steps[i].c_str(), why.empty() ? "ok" : why.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      page.snapshot((second_ ? "journey-second-" : "journey-") + steps[i]);
      std::ofstream(home_ / "report", std::ios::app) << steps[i] << (why.empty() ? " ok" : ": " + why) << "\n";
      if (!why.empty()) return;
    }
    // As a person waits for it to be saved before quitting: a quit doesn't wait for the sync's
    // next pass, and what is left goes at the next start.
    rows_.until("SELECT count(*) FROM sync_outbox HAVING count(*) > 0", "", 10);
  }

 private:
  // The moment of a person's action or of what the page shows, for the benchmark: "step what ns"
  // on the monotonic clock, which the benchmark's process reads too.
  void mark(const char* step, const char* what,
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) const {
    std::ofstream(home_ / "marks", std::ios::app)
        << step << ' ' << what << ' ' << at.time_since_epoch().count() << "\n";
  }
  // The moment the page gave (milliseconds since the epoch, on its clock coarsened to whole
  // milliseconds), on the monotonic clock: how long ago it was on the wall clock.
  void mark_page(const char* step, const char* what, const std::string& epoch_ms) const {
    double ms = 0;
    if (std::from_chars(epoch_ms.data(), epoch_ms.data() + epoch_ms.size(), ms).ec != std::errc{}) return;
    const auto steady = std::chrono::steady_clock::now();
    const auto ago =
        std::chrono::system_clock::now().time_since_epoch() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(ms));
    mark(step, what, steady - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago));
  }

  // S02's canvas: the liked picture from its Inbox onto the board, a note on its card and a reply.
  std::string canvas(Page& page) const {
    const char* view = shown_canvas;
    if (page.eval(std::string(s02_row) + "?.click(); return 1;") != "1")
      return "no S02 row";
    if (!tap(page, R"([role=radio][aria-label="Canvas · Ctrl+E"])")) return "no Canvas switch";
    if (!page.until(fmt::format("document.querySelector({})?.dataset.loaded === 'yes'", js(view)), 30)) return "the canvas didn't load";
    if (!tap(page, ".canvas-capsules button", "Inbox 1")) return "no Inbox 1";
    if (!page.until(R"js(document.querySelector(".canvas-drawer .inbox-picture"))js")) return "no Inbox picture";
    // Dragged from the drawer onto the board with the pointer.
    const std::string dropped = page.eval(fmt::format(R"js(
      const v = document.querySelector({0});
      const r = v.getBoundingClientRect();
      const at = (x, y) => ({{ clientX: x, clientY: y, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true }});
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      const start = document.querySelector(".canvas-drawer .inbox-picture");
      const s = start.getBoundingClientRect();
      const [sx, sy, ex, ey] = [s.left + 20, s.top + 20, r.left + r.width / 2, r.top + r.height / 2];
      start.dispatchEvent(new PointerEvent("pointerdown", at(sx, sy)));
      await frame();
      for (let i = 1; i <= 10; i++) {{
        v.dispatchEvent(new PointerEvent("pointermove", at(sx + (ex - sx) * i / 10, sy + (ey - sy) * i / 10)));
        await frame();
      }}
      return true;)js",
                                                      js(view)));
    if (dropped != "true") return "the drag failed: " + dropped;
    // Let go on its own, so the moment of the drop is known here.
    mark("canvas", "dropped");
    const std::string released = page.eval(fmt::format(R"js(
      const v = document.querySelector({0});
      const r = v.getBoundingClientRect();
      const up = new PointerEvent("pointerup", {{ clientX: r.left + r.width / 2, clientY: r.top + r.height / 2,
                                                 pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true }});
      const at = performance.timeOrigin + performance.now();
      v.dispatchEvent(up);
      return at;)js",
                                                       js(view)));
    mark_page("canvas", "released", released);
    const std::string card = fmt::format("{} .canvas-world [data-id]", view);
    if (!page.until(fmt::format("document.querySelector({})", js(card)), 20)) return "no card on the board";
    // Selected with a click, then N for a note on it.
    page.eval(fmt::format(R"js(
      const v = document.querySelector({0});
      const c = document.querySelector({1}).getBoundingClientRect();
      const at = {{ clientX: c.left + 30, clientY: c.top + 30, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true }};
      v.dispatchEvent(new PointerEvent("pointerdown", at));
      v.dispatchEvent(new PointerEvent("pointerup", at));
      return 1;)js",
                          js(view), js(card)));
    if (!page.until(fmt::format("document.querySelector({})?.dataset.selected === 'true'", js(card)))) return "the card isn't selected";
    page.press("n");
    if (!page.until(R"js(document.querySelector('textarea[aria-label="New note"]'))js")) return "no note field";
    page.type(R"(textarea[aria-label="New note"])", note_text);
    // The benchmark's pause (QUORVELLA_JOURNEY_PAUSE, ms): a person takes seconds to write a note,
    // so it is added with the sync engine quiet, as its reference's call is; the probe types at once.
    if (const std::string pause = env("QUORVELLA_JOURNEY_PAUSE"); !pause.empty())
      page.eval(fmt::format("await new Promise((r) => setTimeout(r, {})); return 1;", std::stoi(pause)));
    mark("note", "added");
    const std::string sent = page.eval(R"js(
      const add = [...document.querySelectorAll(".note-thread button")].find((b) => b.textContent.trim() === "Add note");
      if (!add) return 0;
      const at = performance.timeOrigin + performance.now();
      add.click();
      return at;)js");
    if (sent == "0") return "no Add note";
    mark_page("note", "sent", sent);
    if (!tap(page, ".note-pin[data-note]")) return "no note pin";
    if (!page.until(R"js(document.querySelector('textarea[aria-label="Reply"]'))js")) return "no reply field";
    page.type(R"(textarea[aria-label="Reply"])", reply_text);
    if (!page.click(".note-thread button", "Reply")) return "no Reply";
    if (!page.until(fmt::format("document.querySelector('.note-reply p')?.textContent === {}", js(reply_text))))
      return "no reply shown";
    page.click(R"sel(.note-thread button[aria-label="Close (Esc)"])sel");
    return "";
  }

  // S02's Video tab: a video from the composer, made at the server and pulled, played in the
  // viewer and a note written on one of its frames.
  static std::string video(Page& page) {
    // The scene's Video row shows under it once the scene is open in the sidebar.
    const std::string row = page.eval(std::string("const s = ") + s02_row + R"js(;
      if (!s) return "";
      if (!document.querySelector(`[data-row=video][data-id="${s.dataset.id}"]`)) s.querySelector(".chevron")?.click();
      return s.dataset.id;)js");
    if (text_of(row).empty()) return "no S02 row";
    if (!tap(page, fmt::format("[data-row=video][data-id=\"{}\"]", text_of(row)))) return "no Video row";
    const char* field = "[data-slot=video] [data-video-composer] textarea";
    if (!page.until(fmt::format("document.querySelector({})", js(field)), 30)) return "no video composer";
    const std::string pressed = type_and_press(
        page, field, video_prompt, "[data-slot=video] [data-video-composer] button[title='Generate (Enter)']:not([disabled])");
    const char* said =
        R"js(return [document.querySelector("[data-video-composer]")?.innerText, document.querySelector("[data-video-composer] textarea")?.value, document.querySelector(".toast")?.textContent, document.querySelector(".save-line")?.dataset.state];)js";
    if (!pressed.empty()) return pressed + ": " + page.eval(said);
    if (!page.until(R"js(document.querySelector("[data-slot=video] .video-card"))js", 30))
      return "no card after the press: " + page.eval(said);
    // Made at the server's generation service and pulled: the card shows its video.
    const char* card = "[data-slot=video] .video-card[data-status=done]";
    if (!page.until(fmt::format("document.querySelector({})?.querySelector('.seq')", js(card)), 60))
      return "no video: " + page.eval(R"js(return [[...document.querySelectorAll(".video-card")].map((c) => c.dataset.status + " " + c.innerText.slice(0, 80)), document.querySelector(".toast")?.textContent ?? "no toast"];)js");
    if (!tap(page, std::string(card) + " .video-frame")) return "no video to open";
    if (!page.until(R"js(document.querySelector("[data-viewer] video")?.readyState >= 2)js", 30))
      return "the video doesn't play: " + page.eval(R"js(return document.querySelector("[data-viewer]")?.innerText ?? "no viewer";)js");
    // Frame by frame to the one the note marks, then N for the note.
    page.eval(R"js(document.querySelector("[data-viewer]").focus(); return 1;)js");
    for (int i = 0; i < noted_frame; ++i) page.press("ArrowRight");
    if (!page.until(fmt::format("document.querySelector('[data-viewer]')?.dataset.frame === '{}'", noted_frame)))
      return "not at the frame: " + page.eval(R"js(return document.querySelector("[data-viewer]")?.dataset.frame;)js");
    page.press("n");
    if (!page.until(R"js(document.querySelector("[data-note-field] textarea"))js")) return "no note field";
    page.type("[data-note-field] textarea", frame_note);
    if (!page.click("[data-note-field] button", "Add note")) return "no Add note";
    if (!page.until(fmt::format(R"js([...document.querySelectorAll("[data-viewer] .note-text")].some((p) => p.textContent === {}))js", js(frame_note))))
      return "no note in the viewer";
    // Closed, the tab's card counts the note.
    page.eval(R"js(document.querySelector("[data-viewer]").focus(); return 1;)js");
    page.press("Escape");
    if (!page.until(R"js(!document.querySelector("[data-viewer]"))js")) return "the viewer stayed";
    if (!page.until(R"js(document.querySelector("[data-slot=video] .video-card [data-notes]")?.textContent === "1 note")js"))
      return "the card doesn't count the note";
    // The poster made from its first frame, not the stand-in of a few pixels shown before it.
    return page.until(R"js(document.querySelector("[data-slot=video] .video-card .video-frame img")?.naturalWidth >= 128)js")
               ? ""
               : "no poster on the card";
  }

  static constexpr const char* shown_canvas = "[data-slot=canvas]:not([hidden]) .canvas-view";
  // S02's row in the sidebar.
  static constexpr const char* s02_row =
      R"js([...document.querySelectorAll("[data-row=scene]")].find((r) => r.textContent.includes("Harbour at night")))js";

  // Shared with the second computer's person from the Share popover, on S02's canvas; then the
  // pointer moves over the board, as a hand does, until that computer shows it as this person's
  // cursor. Meanwhile its person's face shows here.
  std::string share(Page& page) {
    if (!spin_until([&] { return !lines_in(other_ / "shown").empty(); }, 60))
      return "the second computer never signed in";
    // The second computer waits for the card from here on.
    std::ofstream(home_ / "sharing") << "sharing\n";
    if (!page.until(s02_row, 20)) return "no S02 row";
    const std::string id = text_of(page.eval(std::string("const s = ") + s02_row + "; s.click(); return s.dataset.id;"));
    // From the Video tab the scene's row keeps it: its Images row has the Canvas switch.
    if (!tap(page, fmt::format("[data-row=images][data-id=\"{}\"]", id))) return "no Images row";
    if (!tap(page, R"([role=radio][aria-label="Canvas · Ctrl+E"])")) return "no Canvas switch";
    if (!page.until(fmt::format("document.querySelector({})?.dataset.loaded === 'yes'", js(shown_canvas)), 30))
      return "the canvas didn't load";
    if (!tap(page, "button.share")) return "no Share";
    const char* field = R"([role=dialog][aria-label="Share"] input[aria-label="Add people by name or email"])";
    if (!page.until(fmt::format("document.querySelector({})", js(field)), 30)) return "no field to invite with";
    page.type(field, second_email);
    // Editing is what the field offers first.
    if (!tap(page, ".share-popover .invite button.primary:not([disabled])", "Invite")) return "no Invite";
    const std::string role = fmt::format(
        R"js(document.querySelector('.share-popover .people-list .person[data-email="{}"] .role')?.textContent)js",
        second_email);
    if (!page.until(role + R"js( === "Can edit ▾")js", 30))
      return "no member row: " +
             page.eval(R"js(return document.querySelector(".share-popover")?.innerText ?? null;)js");
    page.press("Escape");
    if (!page.until(R"js(!document.querySelector(".share-popover"))js")) return "the popover stayed";

    // Over the board in small steps, a few frames apart: each is the page's own pointer event.
    const std::string move = fmt::format(R"js(
      const el = document.querySelector({0} + " .cursor-layer")?.parentElement;
      if (!el) return "no board";
      const r = el.getBoundingClientRect();
      const at = (i) => ({{ clientX: r.left + 200 + (i % 40) * 8, clientY: r.top + 150 + (i % 25) * 6, bubbles: true,
                           pointerId: 1, pointerType: "mouse", isPrimary: true }});
      window.__journeyMoves ??= 0;
      el.dispatchEvent(new PointerEvent("pointerenter", at(window.__journeyMoves)));
      for (let k = 0; k < 6; k++) {{
        el.dispatchEvent(new PointerEvent("pointermove", at(window.__journeyMoves++)));
        await new Promise((done) => setTimeout(done, 60));
      }}
      return document.querySelector(".presence .here-face") ? "face" : "moved";)js",
                                         js(shown_canvas));
    bool face = false;
    std::string moved, theirs;
    const bool told = spin_until(
        [&] {
          moved = text_of(page.eval(move));
          face = face || moved == "face";
          // Its cursor step reported, or any step of it failed.
          for (const std::string& line : lines_in(other_ / "report"))
            if (line.starts_with("cursor") || !line.ends_with(" ok")) theirs = line;
          return !theirs.empty() || moved == "no board";
        },
        100);
    if (!told) return "the second computer never showed the cursor";
    if (theirs != "cursor ok") return "the second computer: " + (theirs.empty() ? moved : theirs);
    return face ? "" : "no face of the second computer's person";
  }

  // The film the first computer's person shared, at home once the server tells this computer.
  static std::string shared_card() {
    return fmt::format(
        R"js([...document.querySelectorAll(".card")].find((c) => c.querySelector(".card-name")?.textContent === {}))js",
        js(film_name));
  }
  // At home, the film's card: in "Shared with you", chosen from the place menu once it offers it.
  static bool to_shared_card(Page& page, double seconds) {
    const char* item =
        R"js([...document.querySelectorAll("[role=menu] button")].find((b) => b.querySelector(".menu-label")?.textContent === "Shared with you"))js";
    return spin_until(
        [&] {
          if (page.until(shared_card(), 0)) return true;
          if (!page.click("button.place")) return page.until(shared_card(), 1);
          if (page.until(item, 1)) {
            page.eval(std::string(item) + ".click(); return 1;");
            return page.until(shared_card(), 5);
          }
          page.press("Escape");
          return page.until(shared_card(), 1);
        },
        seconds);
  }
  std::string shared(Page& page) {
    // The first computer gets to its sharing once its own steps before are done, each in its own
    // limit: on a loaded machine they took 95 s, and a wait counted from here ran out. The card is
    // waited for from when it begins to share, or not at all if a step of it failed.
    std::string failed;
    const bool sharing = spin_until(
        [&] {
          for (const std::string& line : lines_in(other_ / "report"))
            if (!line.ends_with(" ok")) failed = line;
          return !failed.empty() || fs::exists(other_ / "sharing");
        },
        240);
    if (!failed.empty()) return "the first computer: " + failed;
    if (!sharing) return "the first computer never began to share";
    if (to_shared_card(page, 100)) return "";
    return "no card of the shared film: " + page.eval("return document.body.innerText.slice(0, 300);") +
           " | the films here: " + rows_("SELECT group_concat(name || ' ' || coalesce(role, '-'), ', ') FROM projects");
  }
  // Into the shared film, then by its other person's face to where they are: S02's canvas.
  static std::string join(Page& page) {
    if (!page.until(in_film(), 3)) {
      if (!to_shared_card(page, 30)) return "no card of the shared film";
      page.eval(shared_card() + ".click(); return 1;");
      if (!page.until(in_film(), 30)) return "the film didn't open from its card";
    }
    if (!tap(page, ".presence .here-face:not([disabled])", "", 30)) return "no face of the first computer's person";
    if (!page.until(fmt::format("document.querySelector({})?.dataset.loaded === 'yes'", js(shown_canvas)), 30))
      return "the canvas didn't load";
    return page.until(R"js(document.querySelector(".presence .here-face.same-place"))js", 30)
               ? ""
               : "not where the face's person is";
  }
  // The first computer's person's cursor on the board, moving.
  static std::string cursor(Page& page) {
    // A start again opens the film's last tab; elsewhere, to where the face's person is.
    if (!page.until(R"js(document.querySelector(".presence .here-face.same-place"))js", 5))
      if (const std::string at = join(page); !at.empty()) return at;
    const std::string live = fmt::format(R"js((() => {{
      const c = document.querySelector({} + " .cursor-layer .live-cursor");
      return c && c.style.visibility !== "hidden";
    }})())js",
                                         js(shown_canvas));
    return page.until(live, 60)
               ? ""
               : "no cursor: " +
                     page.eval(fmt::format("return document.querySelector({} + ' .cursor-layer')?.outerHTML ?? null;",
                                           js(shown_canvas)));
  }

  // Clicks the element once it is there (a button once it is enabled, when the selector says so).
  static bool tap(Page& page, const std::string& selector, const std::string& text = "", double seconds = 20) {
    return spin_until([&] { return page.click(selector, text); }, seconds);
  }
  // Types `text` into the composer's `field` and presses its Generate `button` once it may: ""
  // then, else what went wrong. A field that no longer holds what was typed is a lost prompt, and
  // fails the step.
  static std::string type_and_press(Page& page, const char* field, const std::string& text, const char* button) {
    if (!page.type(field, text)) return "no prompt field to type into";
    const std::string value = fmt::format("return document.querySelector({})?.value ?? null;", js(field));
    std::string held;
    const bool pressed = spin_until(
        [&] {
          held = page.eval(value);
          // A lost prompt ends the wait, as the step's failure.
          return text_of(held) != text || page.click(button, "Generate");
        },
        30);
    if (text_of(held) != text) return "the prompt field holds " + held + " at the press, not what was typed";
    return pressed ? "" : "no Generate";
  }
  // The film's own tab, from its row in the sidebar.
  static std::string film_tab(Page& page) {
    if (!tap(page, "[data-row=film]")) return "no film row";
    return page.until(R"js(document.querySelector("section.brief .brief-body"))js", 30) ? "" : "no Brief";
  }
  static std::string in_film() {
    return R"js(document.querySelector("[data-sidebar] .film-name-text")?.textContent === )js" + js(film_name);
  }
  static std::string open_film(Page& page) {
    if (page.until(in_film(), 0)) return "";
    if (!page.until(R"js(document.querySelector(".card"))js", 30)) return "no film card at home";
    page.click(".card");
    return page.until(in_film(), 30) ? "" : "the film didn't open from its card";
  }

  std::string one(Page& page, const std::string& step) {
    if (step == "sign-in") {
      const int late = hold_keyring();
      const std::string ended = quorvella_test::sign_in_from_form(page, second_ ? second_email : email, password, late);
      return ended == "app" ? "" : ended;
    }
    if (step == "film") {
      // A first film: home asks for its name at once.
      if (!page.until(R"js(document.querySelector('input[aria-label="Name the film"]'))js", 30))
        return "no name field: " + page.eval("return document.body.innerText.slice(0, 300);");
      page.type(R"(input[aria-label="Name the film"])", film_name);
      if (!page.click(".new-film button", "Create")) return "no Create button";
      if (!page.until(in_film(), 30)) return "the film didn't open";
      return "";
    }
    if (step == "shared") return shared(page);
    if (step == "join") return join(page);
    if (step == "cursor") return cursor(page);
    if (const std::string at = open_film(page); !at.empty()) return at;
    if (step == "scene") {
      // The button comes once the film's access is read.
      if (!tap(page, R"(button[aria-label="New scene"])")) return "no New scene button";
      // The field comes with the next free code; the name follows it.
      if (!page.until(R"js(document.querySelector('input[aria-label="New scene"]')?.value === "S02 ")js"))
        return "no field with the next code";
      page.type(R"(input[aria-label="New scene"])", scene_text);
      page.press("Enter");
      if (!page.until(s02_row))
        return "no scene row on the page";
      return "";
    }
    if (step == "brief") {
      if (const std::string at = film_tab(page); !at.empty()) return at;
      // A click in the Brief starts the editing once the Brief is read; typed text goes in as a
      // keyboard's would.
      const bool editing = spin_until([&] {
        page.eval(R"js(document.querySelector("section.brief .brief-body")?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })); return 1;)js");
        return page.until(R"js(document.querySelector("section.brief")?.dataset.editing === "true")js", 0.5);
      }, 20);
      if (!editing) return "the Brief didn't open";
      page.eval("document.querySelector('[data-rich-text]').focus(); return document.execCommand('insertText', false, " +
                js(brief_text) + ");");
      if (!page.click(R"sel(section.brief button[title="Save (Esc)"])sel")) return "no Save";
      if (!page.until(R"js(document.querySelector("section.brief")?.dataset.editing === "false" &&
                           document.querySelector("[data-rich-text]")?.textContent === )js" + js(brief_text)))
        return "the Brief didn't close with its text";
      return "";
    }
    if (step == "script") {
      if (const std::string at = film_tab(page); !at.empty()) return at;
      const fs::path script = home_ / "scripts" / "lighthouse.pdf";
      fs::create_directories(script.parent_path());
      std::ofstream(script, std::ios::binary)
          << quorvella_test::tiny_pdf({{{72, 700, 18, "THE LIGHTHOUSE"}, {72, 660, 12, "INT. LAMP ROOM - NIGHT"}}});
      if (!tap(page, ".film-section[aria-label=Documents] .add-tile", "Add")) return "no Add";
      if (!page.open_file(script)) return "no open dialog";
      if (!page.until(R"js([...document.querySelectorAll(".document")].some((d) => d.textContent.includes("lighthouse")))js", 30))
        return "no document on the page";
      return "";
    }
    if (step == "generate") {
      if (!tap(page, "[data-row=scene]", "", 20) ||
          page.eval(std::string(s02_row) + ".click(); return 1;") != "1")
        return "no S02 row";
      const char* field = "[data-slot=generate]:not([hidden]) [data-composer] textarea";
      if (!page.until(fmt::format("document.querySelector({})", js(field)), 30)) return "no composer";
      const std::string pressed =
          type_and_press(page, field, prompt, "[data-slot=generate]:not([hidden]) [data-composer] button:not([disabled])");
      if (!pressed.empty())
        return pressed + ": " + page.eval(R"js(return document.querySelector("[data-slot=generate]:not([hidden]) [data-composer]")?.innerText;)js");
      mark("generate", "pressed");
      // Made at the server's generation service and pulled: the batch shows its pictures.
      if (!page.until(R"js([...document.querySelectorAll("[data-slot=generate]:not([hidden]) [data-run][data-status=done] [data-picture] img")].some((i) => i.naturalWidth > 0))js", 50))
        return "no pictures: " + page.eval(R"js(return [...document.querySelectorAll("[data-run]")].map((r) => r.dataset.status + " " + r.innerText.slice(0, 80));)js");
      mark("generate", "shown");
      return "";
    }
    if (step == "like") {
      if (!tap(page, "[data-slot=generate]:not([hidden]) [data-run][data-status=done] [data-picture]")) return "no picture";
      if (!page.until(R"js(document.querySelector("[data-viewer] img")?.naturalWidth > 0)js")) return "no viewer";
      if (!page.click("[data-viewer] button", "Like")) return "no Like";
      return page.until(R"js([...document.querySelectorAll("[data-viewer] button")].some((b) => b.textContent === "Unlike"))js")
                 ? ""
                 : "not liked";
    }
    if (step == "lock") {
      // The liked picture, marked as a new character: the asset made, the picture its locked one.
      // Started again, the film's tab comes back with its batches still to load.
      if (!page.until(R"js(document.querySelector("[data-viewer]"))js", 0)) {
        if (!tap(page, "[data-slot=generate]:not([hidden]) [data-run][data-status=done] [data-picture]")) return "no picture";
        if (!page.until(R"js(document.querySelector("[data-viewer] img")?.naturalWidth > 0)js")) return "no viewer";
      }
      if (!tap(page, "[data-viewer] button", "Mark as asset")) return "no Mark as asset";
      if (!page.until(R"js(document.querySelector("form[data-mark-form] input"))js")) return "no mark form";
      page.type("form[data-mark-form] input", asset_name);
      if (!tap(page, "form[data-mark-form] button[type=submit]:not([disabled])", "Mark")) return "no Mark";
      if (!page.until(R"js([...document.querySelectorAll("[data-viewer] button")].some((b) => b.textContent === "Locked"))js"))
        return "not locked: " + page.eval(R"js(return document.querySelector(".toast")?.textContent ?? document.querySelector("[data-viewer] footer")?.innerText;)js");
      page.click(R"([data-viewer] button[aria-label="Close"])");
      return page.until(R"js(!document.querySelector("[data-viewer]"))js") ? "" : "the viewer stayed";
    }
    if (step == "canvas") return canvas(page);
    if (step == "video") return video(page);
    if (step == "assistant") {
      if (const std::string at = film_tab(page); !at.empty()) return at;
      // The key first, from the sidebar's hint to the settings.
      if (!tap(page, ".sidebar-foot .key-hint")) return "no key hint";
      if (!page.until(R"js(document.querySelector('input[aria-label="Anthropic API key"]'))js")) return "no key field";
      page.type(R"(input[aria-label="Anthropic API key"])", provider_key);
      if (!page.click(".settings-key button", "Save key")) return "no Save key";
      if (!page.until(R"js(document.querySelector("[data-key-status]")?.textContent.startsWith("Anthropic API key saved"))js"))
        return "the key wasn't saved: " + page.eval(R"js(return document.querySelector(".settings")?.innerText;)js");
      page.click(R"(.settings button[aria-label="Close"])");
      if (!page.until(R"js(!document.querySelector(".settings"))js")) return "the settings stayed";
      // A development chat, where the library may change; the ask; the model answers with the
      // film tool, and the tool's card shows.
      if (!tap(page, "[data-assistant] [data-chat-title]")) return "no chat menu";
      const std::string dev_chat = R"js([...document.querySelectorAll(".chat-menu button.chat-new")].find((b) => b.textContent.startsWith("New development chat")))js";
      if (!page.until(dev_chat) || page.eval(dev_chat + "?.click(); return 1;") != "1")
        return "no New development chat: " + page.eval(R"js(return document.querySelector(".chat-menu")?.innerText ?? "no menu";)js");
      if (!page.until(R"js(document.querySelector("[data-assistant] [data-chat-title]")?.textContent.includes("New development chat") &&
                           document.querySelector("[data-assistant-composer] textarea"))js"))
        return "the chat didn't open";
      page.type("[data-assistant-composer] textarea", "Add a scene after the harbour: S03 The storm");
      if (!tap(page, "[data-assistant-composer] [data-send]:not([disabled])")) return "no Send";
      if (!page.until(R"js([...document.querySelectorAll(".chat-card[data-card=library_change] button")].some((b) => b.textContent === "Undo"))js", 60))
        return "no card: " + page.eval(R"js(return document.querySelector(".assistant")?.innerText ?? document.body.innerText.slice(-600);)js");
      return page.until(R"js([...document.querySelectorAll("[data-row=scene]")].some((r) => r.textContent.includes("The storm")))js")
                 ? ""
                 : "no scene row on the page";
    }
    if (step == "undo") {
      // A start again may show another chat: the development one, from the chat menu, holds the card.
      const char* undo = ".chat-card[data-card=library_change] button";
      if (!page.until(fmt::format("document.querySelector({})", js(undo)), 3)) {
        if (const std::string at = film_tab(page); !at.empty()) return at;
        if (!tap(page, "[data-assistant] [data-chat-title]")) return "no chat menu";
        if (!tap(page, ".chat-menu .chat-choice")) return "no chat to choose";
      }
      if (!tap(page, undo, "Undo")) return "no Undo";
      if (!page.until(R"js(document.querySelector(".chat-card[data-card=library_change] .chat-card-done")?.textContent === "Undone")js"))
        return "the card isn't undone";
      return page.until(R"js(![...document.querySelectorAll("[data-row=scene]")].some((r) => r.textContent.includes("The storm")))js")
                 ? ""
                 : "the scene row stayed";
    }
    if (step == "share") return share(page);
    if (step == "export") {
      const fs::path out = home_ / "exports";
      fs::create_directories(out);
      if (!tap(page, "[data-sidebar] button.film-name")) return "no film name";
      if (!page.until(R"js([...document.querySelectorAll("[role=menu] [role=menuitem], [role=menu] button")].some((e) => e.textContent.includes("Export project")))js"))
        return "no menu";
      page.eval(R"js([...document.querySelectorAll("[role=menu] [role=menuitem], [role=menu] button")].find((e) => e.textContent.includes("Export project")).click(); return 1;)js");
      if (!page.choose_folder(out)) return "no folder dialog";
      if (!page.until(std::string(R"js(document.querySelector(".toast .toast-text")?.textContent === )js") + js(std::string("Exported ") + film_name), 60))
        return "no toast: " + page.eval(R"js(return document.querySelector(".toast")?.textContent ?? "none";)js");
      std::string files;
      for (const auto& e : fs::recursive_directory_iterator(out)) files += e.path().lexically_relative(out).string() + " ";
      return files.find("lighthouse.pdf") != std::string::npos ? "" : "the export holds " + files;
    }
    return "no such step";
  }

  fs::path home_;
  Rows rows_;
  std::size_t first_;
  std::size_t last_;
  std::size_t kill_at_;
  bool second_;
  fs::path other_;
};

struct Start {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t kill_at = 0;
  gint64 deadline = 0;
  fs::path home;
  bool second = false;
  fs::path other;
};

// Once the page has its account: the journey, then the program's own quit.
gboolean begin(gpointer data) {
  auto* s = static_cast<Start*>(data);
  GApplication* app = g_application_get_default();
  WebKitWebView* view = quorvella_test::program_view();
  if (g_get_monotonic_time() > s->deadline) {
    std::ofstream(s->home / "report", std::ios::app) << "timed out before the page\n";
    if (app != nullptr) g_application_quit(app);
    return G_SOURCE_REMOVE;
  }
  if (view == nullptr || app == nullptr) return G_SOURCE_CONTINUE;
  Page page(view);
  const std::string gate = page.gate();
  if (gate.empty() || gate == "empty") return G_SOURCE_CONTINUE;
  // What the page reports as broken, for a failed step's message.
  page.eval(R"js(
    window.__journeyErrors = [];
    const keep = (what) => window.__journeyErrors.push(String(what).slice(0, 400));
    window.addEventListener("error", (e) => keep(e.message));
    window.addEventListener("unhandledrejection", (e) => keep(e.reason?.stack ?? e.reason));
    const error = console.error;
    console.error = (...a) => (keep(a.map(String).join(" ")), error(...a));
    return 1;)js");
  Journey(s->home, s->first, s->last, s->kill_at, s->second, s->other).run(page);
  g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int run_program() {
  const fs::path home = env("QUORVELLA_JOURNEY_HOME");
  std::size_t first = 0, last = 0, kill_at = 0;
  std::istringstream(env("QUORVELLA_JOURNEY_STEPS")) >> first >> last >> kill_at;
  std::string base, authorize, ca;
  std::istringstream(env("QUORVELLA_JOURNEY_SERVER")) >> base >> authorize >> ca;
  quorvella_test::live_in(home);
  Start s{first,
          last,
          kill_at,
          g_get_monotonic_time() + 60 * G_USEC_PER_SEC,
          home,
          env("QUORVELLA_JOURNEY_ROLE") == "second",
          env("QUORVELLA_JOURNEY_OTHER")};
  g_timeout_add(200, begin, &s);
  char name[] = "quorvella";
  char* argv[] = {name, nullptr};
  return quorvella_app::main(1, argv, quorvella_app::assets::embedded(),
                              quorvella_core::account::BuiltIn{base, authorize, "quorvella-local", ca});
}

}  // namespace journey_test
