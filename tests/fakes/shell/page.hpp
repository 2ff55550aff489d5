#pragma once
// Runs a real GtkShell under the display for one test: a fixture page from an asset table, a
// scripted dispatcher, and script run in the page with its JSON result.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

#include "app/platform/assets.hpp"
#include "app/platform/dispatcher.hpp"
#include "app/platform/gtk_shell.hpp"

namespace quorvella_test {

class FixtureAssets : public quorvella_app::platform::AssetTable {
 public:
  // "/index.html" is a blank page unless a test puts its own.
  FixtureAssets();
  std::optional<quorvella_app::platform::Asset> find(std::string_view path) const override;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> files;  // path → bytes, type
};

// Answers each command with the handler a test gives for its name; records what came in.
class ScriptedDispatcher : public quorvella_app::platform::Dispatcher {
 public:
  using Handler = std::function<void(const boost::json::object& args, quorvella_app::platform::PageCallback)>;
  using BytesHandler = std::function<void(const quorvella_app::platform::Headers&, quorvella_app::platform::Bytes body,
                                          quorvella_app::platform::PageCallback)>;
  void invoke(std::string_view command, const boost::json::value& args,
              quorvella_app::platform::PageCallback answer) override;
  void invoke_bytes(std::string_view command, const quorvella_app::platform::Headers& headers,
                    quorvella_app::platform::Bytes body, quorvella_app::platform::PageCallback answer) override;
  std::map<std::string, Handler, std::less<>> handlers;
  std::map<std::string, BytesHandler, std::less<>> bytes_handlers;
};

// Where a test runs: `body` runs on the main thread once the page has loaded; the run ends when
// it returns (status 0) unless it ended the run itself. A run longer than `limit_s` fails.
struct PageRun {
  // An asset table set here is served in place of `assets`.
  quorvella_app::platform::ShellConfig config;
  std::shared_ptr<FixtureAssets> assets = std::make_shared<FixtureAssets>();
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
  // When set, the page's commands go here instead of to the scripted one.
  std::shared_ptr<quorvella_app::platform::Dispatcher> real;
  int limit_s = 20;

  PageRun();
  int run(std::function<void(quorvella_app::platform::GtkShell&)> body, bool exit_after = true);
};

// Runs `script` as the body of an async function in the page and answers its result as JSON
// text (spinning the main loop meanwhile); a thrown error answers "error: " + its text.
std::string eval(quorvella_app::platform::GtkShell& shell, const std::string& script);
// The same in any web view (the benchmark's plain one), waiting at most `seconds` (generous: a
// loaded machine takes tens of seconds for a megabyte through the web view).
std::string eval(WebKitWebView* view, const std::string& script, double seconds = 60);

// The shell's web view and the window that holds it, once the shell has made them.
WebKitWebView* web_view(quorvella_app::platform::GtkShell& shell);
GtkWindow* toplevel(quorvella_app::platform::GtkShell& shell);

// Spins the main loop until `done` holds or `seconds` pass; answers `done()`.
bool spin_until(const std::function<bool()>& done, double seconds = 10);

}  // namespace quorvella_test
