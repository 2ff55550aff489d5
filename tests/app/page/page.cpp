/*
 * Drives the program's page for the tests along two routes: scripts run inside the page, and
 * events or dialog answers given to GTK from outside it. The script route finds elements by
 * selector and gets each answer back as JSON text, so success is the word "true" and a string
 * arrives quoted. The GTK route is for what a script can't do: input that goes through the widget,
 * file dialogs, and pictures of the view or the screen. Waiting on the GTK side runs through
 * spin_until, and both kinds of picture end in the same writer.
 */
#include "tests/app/page/page.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fakes/shell/page.hpp"
#include "tests/support/paths.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;

namespace {

// A string as a JavaScript literal.
std::string literal(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// QUORVELLA_SHOTS wins when it is set and not empty; otherwise the pictures go to build/ui-shots
// under the source tree.
fs::path shots_folder() {
  if (const char* set = std::getenv("QUORVELLA_SHOTS"); set != nullptr && *set != '\0') return set;
  return fs::path(quorvella_test::paths::source_dir) / "build" / "ui-shots";
}

// `surface` (taken) as `name`.png in the shots' folder: written aside and renamed, so a reader, or
// another run of the same test, never meets half a file.
fs::path write_shot(cairo_surface_t* surface, const std::string& name) {
  const fs::path folder = shots_folder();
  std::error_code ec;
  // The error code isn't looked at here: a folder that couldn't be made shows as the failed write
  // below.
  fs::create_directories(folder, ec);
  const fs::path file = folder / (name + ".png");
  // The process id keeps two runs apart, and the same folder keeps the rename within one file
  // system. For "home" in process 412 the picture is written as .home.412.png and then becomes
  // home.png.
  const fs::path aside = folder / fmt::format(".{}.{}.png", name, ::getpid());
  const cairo_status_t written = cairo_surface_write_to_png(surface, aside.c_str());
  // Released before the status is looked at, so a failed write gives the surface back too.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "couldn't write " << aside << ": " << cairo_status_to_string(written);
    return {};
  }
  fs::rename(aside, file, ec);
  if (ec) {
    ADD_FAILURE() << "couldn't name " << file << ": " << ec.message();
    return {};
  }
  return file;
}

}  // namespace

// Unwraps an answer of eval() that is a JSON string: "app" in quotes becomes app without them.
// Other answers, such as true, [] or text that isn't JSON, come back unchanged.
std::string text_of(const std::string& answer) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(answer, ec);
  return !ec && v.is_string() ? std::string(v.as_string()) : answer;
}

Page::Page(quorvella_app::platform::GtkShell& shell) : view_(web_view(shell)) {}

// The namespace must be spelled out: inside the class the bare name finds this method, which hides
// the free function.
std::string Page::eval(const std::string& script) { return quorvella_test::eval(view_, script); }

// `condition` is one JavaScript expression, not a statement; it may use await, and a truthy value
// is enough. It is tried before the clock is looked at, so even 0 seconds gives it one try. With
// 0.1 the script tries about every 20 ms for 100 ms, while this side waits up to 60.1 s for its
// answer.
bool Page::until(const std::string& condition, double seconds) {
  // The script's own loop ends first: its answer never comes after the wait for it gave up.
  return quorvella_test::eval(view_, fmt::format(R"js(
    const end = Date.now() + {};
    for (;;) {{
      if (await (async () => ({}))()) return true;
      if (Date.now() > end) return false;
      await new Promise((r) => setTimeout(r, 20));
    }})js",
                                                 static_cast<long long>(seconds * 1000), condition),
                              seconds + 60) == "true";
}

// Clicks the first match whose trimmed text equals `text`; an empty `text` takes the first match
// whatever it says. The click is the element's own, with no pointer position, so an element
// covered by another still gets it. True means an element was found, not that the click had an
// effect. Both strings go in as literals, so quotes within a selector don't end the script's
// string.
bool Page::click(const std::string& selector, const std::string& text) {
  return eval(fmt::format(R"js(
    const want = {1};
    const el = [...document.querySelectorAll({0})].find((e) => !want || e.textContent.trim() === want);
    if (!el) return false;
    el.click();
    return true;)js",
                          literal(selector), literal(text))) == "true";
}

// Replaces the whole value, so "x" typed over "abc" leaves "x", and sends one input event but no
// key events. The selector must match an input or a textarea, the two whose setters are used.
// Where the page listens for keys, use keys() or press().
bool Page::type(const std::string& selector, const std::string& text) {
  return eval(fmt::format(R"js(
    const el = document.querySelector({0});
    if (!el) return false;
    el.focus();
    // The prototype's setter, past React's own, so the input event carries a change.
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, {1});
    el.dispatchEvent(new Event("input", {{ bubbles: true }}));
    return true;)js",
                          literal(selector), literal(text))) == "true";
}

// Sends a key to the page's own handlers at the focused element; as a scripted event it doesn't
// make the browser insert text. `modifiers` are joined by "+", as in "ctrl+shift", and `key` goes
// out as spelled, so shift doesn't capitalise it. The code follows from the key: "a" gives KeyA, "
// " gives Space, "Enter" stays Enter and "1" gives an empty code.
bool Page::press(const std::string& key, const std::string& modifiers) {
  return eval(fmt::format(R"js(
    const key = {0};
    const held = {1}.split("+");
    const code = key.length === 1 ? (/[a-z]/i.test(key) ? "Key" + key.toUpperCase() : key === " " ? "Space" : "") : key;
    const init = {{ key, code, bubbles: true, cancelable: true, composed: true,
                   ctrlKey: held.includes("ctrl"), shiftKey: held.includes("shift"),
                   altKey: held.includes("alt"), metaKey: held.includes("meta") }};
    const at = document.activeElement ?? document.body;
    at.dispatchEvent(new KeyboardEvent("keydown", init));
    at.dispatchEvent(new KeyboardEvent("keyup", init));
    return true;)js",
                          literal(key), literal(modifiers))) == "true";
}

// A press and a release of the first button through GTK, landing on whatever lies at that point,
// unlike click(). `x` and `y` count from the view's top left corner; with the view at 100,50 on
// the screen, 20,30 becomes 120,80 in root coordinates.
void Page::click_at(double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view_);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  int root_x = 0;
  int root_y = 0;
  gdk_window_get_origin(window, &root_x, &root_y);
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // Freeing the event drops a reference to its window, so the event is given one of its own.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x + x;
    event->button.y_root = root_y + y;
    event->button.button = 1;
    // The state tells what was held just before the event: nothing at the press, the first button
    // at the release.
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Types into whatever element of the page has the focus, so the caller focuses one first. Each
// character is a key press and release through GTK, as from a keyboard.
void Page::keys(const std::string& text, int gap_ms) {
  GtkWidget* widget = GTK_WIDGET(view_);
  gtk_widget_grab_focus(widget);
  // Key events go to the toplevel window, which passes them to its focus widget; that is why the
  // view grabs the focus first.
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  // Steps by character, not by byte: "é" is two bytes of UTF-8 but one press and release.
  for (const char* at = text.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    const guint keyval = gdk_unicode_to_keyval(c);
    GdkKeymapKey* found = nullptr;
    gint n = 0;
    // Finds which key of the current layout gives this character. With none, `n` stays 0 and the
    // event carries only the key value and the text.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &found, &n);
    const std::string one(at, static_cast<std::size_t>(g_utf8_next_char(at) - at));
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      // Level 1 is a key's shifted level: on a usual layout "A" is sent with shift held and "a"
      // without.
      event->key.state = n > 0 && found[0].level == 1 ? GDK_SHIFT_MASK : 0;
      // The event owns its string and frees it, so the press and the release each need a copy.
      event->key.string = g_strdup(one.c_str());
      event->key.length = static_cast<gint>(one.size());
      if (n > 0) {
        event->key.hardware_keycode = static_cast<guint16>(found[0].keycode);
        event->key.group = static_cast<guint8>(found[0].group);
      }
      gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(found);
    // The condition never holds, so the main loop runs for the whole gap and the page can handle
    // one key before the next: 50 ms is a wait of 0.05 s.
    if (gap_ms > 0) spin_until([] { return false; }, gap_ms / 1000.0);
  }
}

namespace {

// Answers the file dialog of `action` the page opened with `file`: its folder picked, its name
// typed (saving) or chosen (opening), then the accepting button.
// The title of the file dialog answered last, as its window shows it.
std::string answered_title;

// Waits up to `seconds` for a visible dialog of this `action`; false when none comes or when it
// never names `file`. The action tells a save dialog from an open or folder one, so a dialog of
// another kind is left alone.
bool answer_dialog(GtkFileChooserAction action, const fs::path& file, double seconds) {
  GtkFileChooser* chooser = nullptr;
  auto find = [&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w->data)) == action)
        chooser = GTK_FILE_CHOOSER(w->data);
    }
    // Only the list is freed; the windows in it belong to GTK.
    g_list_free(all);
    return chooser != nullptr;
  };
  if (!spin_until(find, seconds)) return false;
  const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
  // Copied before the dialog is accepted, since it may be gone afterwards.
  answered_title = title != nullptr ? title : "";
  // A file to be saved need not exist yet, so its name is typed; the other actions select
  // something already on disk.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
    gtk_file_chooser_select_filename(chooser, file.c_str());
  }
  // The folder is taken on the main loop: accept once the dialog names the file.
  const bool named = spin_until([&] {
    // Null while nothing is chosen yet; otherwise a new string to free on every try.
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const bool same = chosen != nullptr && file == chosen;
    g_free(chosen);
    return same;
  });
  if (!named) return false;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return true;
}

}  // namespace

bool Page::save_as(const fs::path& file, double seconds) { return answer_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, file, seconds); }

bool Page::open_file(const fs::path& file, double seconds) { return answer_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, file, seconds); }

// The title is shared by every Page in the process: empty until a dialog is found, and kept when a
// later wait finds none.
std::string Page::dialog_title() const { return answered_title; }

// The folder is selected from within its parent: for /tmp/a/b the dialog opens /tmp/a and picks b.
bool Page::choose_folder(const fs::path& folder, double seconds) {
  return answer_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, folder, seconds);
}

// Empty when nothing on the page carries a data-gate.
std::string Page::gate() {
  return text_of(eval(R"js(return document.querySelector("[data-gate]")?.dataset.gate ?? "";)js"));
}

// Reads the list the page keeps on its window. A missing list arrives as null and fails the test,
// whereas an empty list is a valid answer.
std::vector<std::string> Page::gates() {
  const std::string text = eval("return window.__quorvellaGates ?? null;");
  std::vector<std::string> out;
  boost::system::error_code ec;
  const boost::json::value seen = boost::json::parse(text, ec);
  if (ec || !seen.is_array()) {
    ADD_FAILURE() << "the gate log: " << text;
    return out;
  }
  for (const auto& kind : seen.as_array())
    if (kind.is_string()) out.emplace_back(kind.as_string());
  return out;
}

// Takes only the visible part of the view. Endless animations are left out because waiting for
// their finish would never return, and a cancelled one rejects its promise, which the catch
// swallows. A page that doesn't settle fails the test, but the picture is still tried.
fs::path Page::snapshot(const std::string& name) {
  // Fonts in, animations that end ended (a spinner's never does), two frames painted.
  const std::string settled = eval(R"js(
    await document.fonts.ready;
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;)js");
  EXPECT_EQ(settled, "true") << name;

  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string failure;
  } out;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          o->failure = error->message;
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; }, 30) || out.surface == nullptr) {
    ADD_FAILURE() << "no snapshot of " << name << ": " << (out.done ? out.failure : "timed out");
    return {};
  }
  return write_shot(out.surface, name);
}

// Unlike snapshot(), this also shows popup windows outside the view, such as a select's list. It
// reads the root window, so it needs a display that allows that, as X11 does.
fs::path Page::screen_snapshot(const std::string& name) {
  // Two frames painted, then the server's own pixels of the whole screen.
  eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  // The page's frames don't tell when GTK's own windows are drawn, so the main loop runs a little
  // longer.
  spin_until([] { return false; }, 0.2);
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(view_)));
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_window(cr, root, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return write_shot(surface, name);
}

// Gives "app" once home shows, otherwise the sentence under the form or one naming the step that
// failed. Each step waits for what the next one needs.
std::string sign_in_from_form(Page& page, const std::string& email, const std::string& password, double quiet_s) {
  if (!page.until(R"js(document.querySelector("[data-screen=sign-in]"))js")) return "no sign-in screen: " + page.gate();
  // The buttons wait while the program can't reach the server yet (a start under load may take
  // a while to): a click on a disabled one does nothing.
  if (!page.until(R"js([...document.querySelectorAll(".sign-in button")].some((b) => b.textContent.trim() === "Use email and password" && !b.disabled))js", 30))
    return "the e-mail button stayed disabled: the sign-in screen shows " +
           text_of(page.eval(R"js(return document.querySelector("[data-screen=sign-in]")?.dataset.state ?? "";)js"));
  if (!page.click(".sign-in button", "Use email and password")) return "no e-mail form to open";
  if (!page.until(R"js(document.querySelector("form[data-view=password]"))js")) return "the e-mail form didn't open";
  page.type("form[data-view=password] input[type=email]", email);
  page.type("form[data-view=password] input[type=password]", password);
  page.click("form[data-view=password] button[type=submit]");
  // until() keeps running script in the page; a quiet time leaves it alone for that long after the
  // submit.
  if (quiet_s > 0) spin_until([] { return false; }, quiet_s);
  // The form going away counts as an end too, so a move to another view of the sign-in screen
  // doesn't use up the 30 seconds.
  const bool ended = page.until(R"js(
    document.querySelector("[data-gate=app]") || document.querySelector(".sign-in .field-error") ||
    !document.querySelector("form[data-view=password]"))js",
                                30);
  if (!ended) return "the sign-in didn't end";
  // Home is asked about first, then the error; the screen's state is the answer only when neither
  // shows.
  return text_of(page.eval(R"js(
    if (document.querySelector("[data-gate=app]")) return "app";
    return document.querySelector(".sign-in .field-error")?.textContent ??
           "the sign-in screen shows " + document.querySelector("[data-screen=sign-in]")?.dataset.state;)js"));
}

}  // namespace quorvella_test
