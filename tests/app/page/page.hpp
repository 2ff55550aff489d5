#pragma once
// A page in a web view, driven as a person drives it: scripts run in it, clicks and keys on its
// own controls, the dialogs it opens answered, and snapshots (PNGs under build/ui-shots/, or
// $QUORVELLA_SHOTS). The page tests hand it the fixture's shell; a whole-program test the
// program's own view.

#include <filesystem>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvella_app::platform {
class GtkShell;
}

namespace quorvella_test {

// Every call spins the main loop while the page works.
class Page {
 public:
  explicit Page(quorvella_app::platform::GtkShell& shell);
  explicit Page(WebKitWebView* view) : view_(view) {}

  WebKitWebView* view() const { return view_; }

  // `script` as the body of an async function in the page; its result as JSON text, "error: …"
  // when it throws.
  std::string eval(const std::string& script);
  // Whether the expression `condition` (it may await) became truthy within `seconds`.
  bool until(const std::string& condition, double seconds = 20);
  // Clicks the first element matching `selector` whose trimmed text is `text` (any text when
  // empty); false when there is none.
  bool click(const std::string& selector, const std::string& text = "");
  // Types `text` into the field matching `selector` as an input event brings it (React hears it).
  bool type(const std::string& selector, const std::string& text);
  // Presses `key` (a KeyboardEvent key: "i", "S", "ArrowLeft", "z") on the focused element, as a
  // key down then up, holding `modifiers` ("ctrl", "shift", "alt", "meta", joined by "+").
  bool press(const std::string& key, const std::string& modifiers = "");
  // A click of the pointer's first button at (x, y) of the view, as the display delivers it.
  void click_at(double x, double y);
  // Types `text` as the display delivers keys to the focused window: a key down and up for each
  // character, `gap_ms` apart, the view holding the keyboard focus.
  void keys(const std::string& text, int gap_ms = 0);
  // Answers the save dialog the page opened with `file`, as a person picks its folder, types
  // its name and presses Save; false when none opened within `seconds`.
  bool save_as(const std::filesystem::path& file, double seconds = 20);
  // Answers the open dialog the page opened with `file`, as a person picks it and presses Open.
  bool open_file(const std::filesystem::path& file, double seconds = 20);
  // Answers the folder dialog the page opened with `folder`, as a person picks it.
  bool choose_folder(const std::filesystem::path& folder, double seconds = 20);
  // The title of the file dialog answered last.
  std::string dialog_title() const;
  // "empty", "sign-in" or "app": which of the three the page's gate shows.
  std::string gate();
  // The page's gate each time it changed since the document started, in order.
  std::vector<std::string> gates();
  // The visible part of the view, once fonts and finite animations have settled, as `name`.png;
  // its path.
  std::filesystem::path snapshot(const std::string& name);
  // The whole screen as `name`.png, with what floats over the view in windows of its own (a
  // <select>'s list); its path.
  std::filesystem::path screen_snapshot(const std::string& name);

 private:
  WebKitWebView* view_ = nullptr;
};

// Signs in from the sign-in screen's e-mail form: "app" once home shows, else the sentence under
// the form (or what the page showed instead).
// With `quiet_s`, the page is left alone that long after the press (the main loop runs, no
// script of the probe's reaches the page), as a person waits on a keyring's prompt.
std::string sign_in_from_form(Page& page, const std::string& email, const std::string& password, double quiet_s = 0);

// An answer of `eval` that is a JSON string as its text; anything else as it came.
std::string text_of(const std::string& answer);

}  // namespace quorvella_test
