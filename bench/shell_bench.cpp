// The shell under the display (run it with `xvfb-run -a`), in one run:
// - a no-op command's round trip through the bridge against the same JSON fetched from the page
//   scheme (p50 and p99 over 2,000 calls each);
// - first paint of one fixture page (HTML, a 256 KiB script and a style sheet) from the page
//   scheme in the shell's view against the same files as file:// in a plain web view (median
//   and worst of 20 loads each).
// Prints ours, the reference, the ratio and peak memory; its fixture folder is removed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace fs = std::filesystem;
using quorvella_test::eval;
using quorvella_test::spin_until;

// Also the size `main` expects of both lists of timings, so a loop cut short in the page is seen
// as a failure.
constexpr int calls = 2000;
constexpr int loads = 20;
const std::string noop_json = R"({"ok":true,"value":null})";

// Adds rows until the text reaches 262,144 bytes, so it ends at most one row over, plus the last
// line. That line writes the row count into the page, so the script has a visible effect. Doubled
// braces come out single: rows.push({ id: 0, name: 'row 0' });
std::string fixture_script() {
  std::string s = "const rows = [];\n";
  for (int i = 0; s.size() < 256 * 1024; ++i) s += fmt::format("rows.push({{ id: {}, name: 'row {}' }});\n", i, i);
  return s + "document.getElementById('out').textContent = rows.length + ' rows';\n";
}
const std::string fixture_html =
    "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
    "<script defer src=\"app.js\"></script></head><body><h1>Fixture</h1><p id=\"out\"></p></body></html>";
const std::string fixture_css = "body { background: #171717; color: #ececec; font: 14px sans-serif; } h1 { margin: 20px; }";

// First paint after navigation start, read from the page once it loaded.
const std::string paint_script = R"js(
  const deadline = Date.now() + 5000;
  let p;
  while (!(p = performance.getEntriesByName("first-contentful-paint")[0]) && Date.now() < deadline)
    await new Promise((r) => setTimeout(r, 5));
  return p ? p.startTime : -1;)js";

// Waits first for loading to begin and then for it to end. With the second wait alone, a view
// still idle from the page before would pass at once, and the paint read would be the old page's.
// `eval` answers text, which `atof` turns into milliseconds.
double load_and_paint(WebKitWebView* view, const std::string& uri) {
  webkit_web_view_load_uri(view, uri.c_str());
  spin_until([&] { return webkit_web_view_is_loading(view); }, 2);
  spin_until([&] { return !webkit_web_view_is_loading(view); }, 20);
  return std::atof(eval(view, paint_script).c_str());
}

// The page's clock is coarsened to whole milliseconds, so the mean tells below a millisecond.
struct Spread {
  // `spread` fills these by position, and all four are doubles, so a changed order here would
  // compile and swap the figures silently.
  double p50, p99, worst, mean;
};
// Sorts its own copy, so the caller's list keeps its order. The list must not be empty: `main`
// checks the sizes first.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the value at index q × n, rounded down and capped at the last. Of 2,000 calls p50 is
  // index 1000 and p99 index 1980; of 20 loads the median is index 10, the upper of the two middle
  // ones.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.5), at(0.99), v.back(), sum / static_cast<double>(v.size())};
}

// Text that isn't a JSON array gives an empty list, which the size check in `main` then reports.
// `to_number` is needed because a whole time such as 1 is parsed as an integer, which `as_double`
// would refuse.
std::vector<double> numbers(const std::string& json_text) {
  std::vector<double> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(json_text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

// The ratio is ours over the reference, so below 1 ours is the faster: 3 against 2 prints 1.500.
// The page's coarse clock can make a reference 0, and then the ratio is printed as 0 instead of
// dividing.
void row(const char* what, double ours, double reference) {
  std::printf("  %-44s %12.3f %12.3f %8.3f\n", what, ours, reference, reference > 0 ? ours / reference : 0.0);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "shell_bench needs a display: run it under xvfb-run -a\n");
    return 2;
  }
  const quorvella_bench::Scratch scratch("shell");
  const fs::path& files = scratch.path();
  const std::string script = fixture_script();
  std::ofstream(files / "index.html") << fixture_html;
  std::ofstream(files / "app.js") << script;
  std::ofstream(files / "style.css") << fixture_css;

  quorvella_test::PageRun page;
  page.limit_s = 600;
  page.assets->files["/noop.json"] = {noop_json, "application/json"};
  page.assets->files["/fixture.html"] = {fixture_html, "text/html"};
  // Served at the root because /fixture.html asks for app.js and style.css relative to itself. The
  // strings are the ones written to the scratch folder, so both loads get the same bytes.
  page.assets->files["/app.js"] = {script, "text/javascript"};
  page.assets->files["/style.css"] = {fixture_css, "text/css"};
  // Parses the answer anew on every call, so that small cost is part of the bridge's time.
  page.dispatcher->handlers["noop"] = [](const boost::json::object&, platform::PageCallback answer) {
    answer.value(boost::json::parse(noop_json));
  };

  std::vector<double> bridge, scheme, ours_paint, file_paint;
  page.run([&](platform::GtkShell& shell) {
    // Each call is awaited before the next starts, so the times don't overlap. The text is a
    // format string: doubled braces come out single, and the one {} takes the number of calls.
    const std::string timing = fmt::format(R"js(
      const times = [];
      for (let i = 0; i < {}; i++) {{
        const t = performance.now();
        await CALL;
        times.push(performance.now() - t);
      }}
      return times;)js", calls);
    // CALL is replaced after formatting, so the braces in the calls themselves, such as the empty
    // {} of the command's arguments, never reach `fmt::format`.
    auto with = [&](const std::string& call) {
      std::string s = timing;
      s.replace(s.find("CALL"), 4, call);
      return s;
    };
    bridge = numbers(eval(shell, with("window.quorvellaShell.invoke('noop', {})")));
    // Reading the body as JSON is inside the timed promise, so this side too ends with a parsed
    // value and not just with a response.
    scheme = numbers(eval(shell, with("fetch('/noop.json').then((r) => r.json())")));

    WebKitWebView* view = quorvella_test::web_view(shell);
    GtkWidget* plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(plain_window), 1512, 945);
    GtkWidget* plain = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(plain_window), plain);
    gtk_widget_show_all(plain_window);
    const std::string file_uri = "file://" + (files / "index.html").string();
    // The two views take turns, so a machine that slows down or speeds up midway weighs on both
    // sides alike.
    for (int i = 0; i < loads; ++i) {
      ours_paint.push_back(load_and_paint(view, "quorvella-app://localhost/fixture.html"));
      file_paint.push_back(load_and_paint(WEBKIT_WEB_VIEW(plain), file_uri));
    }
    // Destroying the window takes the plain web view inside it along, so the view needs no call of
    // its own.
    gtk_widget_destroy(plain_window);
  });

  // `file_paint` grows in the same step as `ours_paint`, so its size needs no check of its own.
  // Passing here is also what lets `spread` take the lists as not empty.
  if (bridge.size() != calls || scheme.size() != calls || ours_paint.size() != loads) {
    std::fprintf(stderr, "shell_bench: a measurement failed (%zu, %zu, %zu)\n", bridge.size(), scheme.size(), ours_paint.size());
    return 1;
  }
  // Starts at zeros, which are what gets printed if the system can't tell its load.
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const Spread b = spread(bridge), s = spread(scheme), op = spread(ours_paint), fp = spread(file_paint);
  std::printf("shell_bench (load %.2f %.2f %.2f)\n", load[0], load[1], load[2]);
  std::printf("  %-44s %12s %12s %8s\n", "figure, ms", "ours", "reference", "ratio");
  row("no-op command mean (bridge vs scheme fetch)", b.mean, s.mean);
  row("no-op command p50 (bridge vs scheme fetch)", b.p50, s.p50);
  row("no-op command p99 (bridge vs scheme fetch)", b.p99, s.p99);
  row("first paint median (page scheme vs file://)", op.p50, fp.p50);
  row("first paint worst (page scheme vs file://)", op.worst, fp.worst);
  std::printf("  peak memory of the process (web processes apart): %ld MiB\n", quorvella_bench::peak_kib() / 1024);
  return 0;
}
