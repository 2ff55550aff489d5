/*
 * Hosts a real shell and web view and lets a test drive them with code that reads as if it
 * blocked. PageRun::run wraps the setup so that a posted task waits for the page and then calls
 * the test's body. Inside that body the main loop is nested: eval() and web_view() start something
 * whose answer comes by callback, then turn the loop with spin_until() until it is stored. The
 * page's commands reach the test through the dispatcher's handler maps.
 */
#include "tests/fakes/shell/page.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace quorvella_test {

namespace platform = quorvella_app::platform;

FixtureAssets::FixtureAssets() {
  files["/index.html"] = {"<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>",
                          "text/html"};
}

std::optional<platform::Asset> FixtureAssets::find(std::string_view path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return platform::Asset{it->second.first, it->second.second};
}

void ScriptedDispatcher::invoke(std::string_view command, const boost::json::value& args,
                                platform::PageCallback answer) {
  // A command without a handler is answered with an error, so the page isn't left waiting for a
  // reply.
  auto it = handlers.find(command);
  if (it == handlers.end()) {
    answer.error("unknown command " + std::string(command));
    return;
  }
  static const boost::json::object none;
  // Arguments that aren't an object, such as null, reach the handler as an empty one.
  it->second(args.is_object() ? args.get_object() : none, std::move(answer));
}

void ScriptedDispatcher::invoke_bytes(std::string_view command, const platform::Headers& headers, platform::Bytes body,
                                      platform::PageCallback answer) {
  auto it = bytes_handlers.find(command);
  if (it == bytes_handlers.end()) {
    answer.error("unknown command " + std::string(command));
    return;
  }
  it->second(headers, std::move(body), std::move(answer));
}

PageRun::PageRun() { config.app_id = "io.quorvella.tests"; }

bool spin_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // Checked after `done`, so a condition that already holds succeeds even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A blocking iteration could sleep past the deadline with nothing to wake it; this one returns
    // at once, and the 1 ms pause keeps an idle wait from taking a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Null when the shell hasn't handed over its view within spin_until's default 10 seconds.
WebKitWebView* web_view(platform::GtkShell& shell) {
  WebKitWebView* view = nullptr;
  bool got = false;
  shell.window().with_webview([&](_WebKitWebView* v) {
    view = v;
    got = true;
  });
  spin_until([&] { return got; });
  return view;
}

GtkWindow* toplevel(platform::GtkShell& shell) {
  WebKitWebView* view = web_view(shell);
  return view == nullptr ? nullptr : GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

int PageRun::run(std::function<void(platform::GtkShell&)> body, bool exit_after) {
  if (!config.assets) config.assets = assets;
  config.dispatcher = real ? real : dispatcher;
  auto user_setup = config.setup;
  // The limit belongs to this run: a later run in the same process spins the same main context.
  auto limit = std::make_shared<guint>(0);
  config.setup = [this, body = std::move(body), user_setup, exit_after, limit](platform::GtkShell& shell) {
    if (user_setup) user_setup(shell);
    *limit = g_timeout_add_seconds(
        static_cast<guint>(limit_s),
        [](gpointer) -> gboolean {
          ADD_FAILURE() << "the page run took too long";
          std::_Exit(99);
        },
        nullptr);
    shell.post([&shell, body, exit_after] {
      WebKitWebView* view = web_view(shell);
      // Not loading isn't enough: a view that hasn't begun its first load isn't loading either,
      // but its URI is still null.
      const bool loaded = spin_until([&] {
        return view != nullptr && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr &&
               std::string_view(webkit_web_view_get_uri(view)).starts_with("quorvella-app:");
      });
      // Not fatal, so the body and the exit after it are still reached.
      EXPECT_TRUE(loaded) << "the page didn't load";
      body(shell);
      if (exit_after) shell.exit(0);
    });
  };
  platform::GtkShell shell(config);
  const int status = shell.run();
  // The timer's callback never returns, so a nonzero id is still a live source here; zero means
  // the setup didn't run.
  if (*limit != 0) g_source_remove(*limit);
  return status;
}

std::string eval(platform::GtkShell& shell, const std::string& script) { return eval(web_view(shell), script); }

std::string eval(WebKitWebView* view, const std::string& script, double seconds) {
  struct Out {
    bool done = false;
    std::string text;
  };
  // Shared with the callback: an answer that comes after the wait gave up writes here, not into
  // a frame that has gone.
  auto out = std::make_shared<Out>();
  // "return 1 + 1;" answers "2", while a text comes back with its JSON quotes. `script` is joined
  // without a line feed, so it must not end in a // comment.
  const std::string wrapped = "try { return JSON.stringify(await (async () => {" + script +
                              "})()); } catch (e) { return 'error: ' + ((e && e.message) || String(e)); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy passed as `data` and frees it when the callback ends.
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v == nullptr) {
          // Errors thrown by the script are caught in `wrapped`; this is for a call that failed as
          // a whole, such as a script that doesn't parse.
          o.text = std::string("script failed: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
        } else {
          char* s = jsc_value_to_string(v);
          o.text = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!spin_until([&] { return out->done; }, seconds)) return "timed out";
  return out->text;
}

}  // namespace quorvella_test
