// The window's size, place and maximized state, kept in ".window-state.json" between runs.
#include <fstream>
#include <iterator>

#include <spdlog/spdlog.h>

#include "app/platform/gtk_impl.hpp"

namespace quorvella_app::platform {

namespace fs = std::filesystem;

WindowState read_window_state(const fs::path& file) {
  WindowState s;
  std::ifstream in(file, std::ios::binary);
  if (!in) return s;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed.value().is_object()) {
    spdlog::debug("shell: ignoring a damaged {}", file.string());
    return s;
  }
  const auto& o = parsed.value().get_object();
  auto integer = [&](std::string_view key) -> std::optional<int> {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    const std::int64_t n = v->get_int64();
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  };
  auto w = integer("width");
  auto h = integer("height");
  if (!w || !h || *w < min_width || *h < min_height) return s;
  s.width = *w;
  s.height = *h;
  if (auto x = integer("x"), y = integer("y"); x && y) s.position = std::make_pair(*x, *y);
  if (const auto* m = o.if_contains("maximized"); m != nullptr && m->is_bool()) s.maximized = m->get_bool();
  return s;
}

void write_window_state(const fs::path& file, const WindowState& s) {
  json::object o;
  o["width"] = s.width;
  o["height"] = s.height;
  if (s.position) {
    o["x"] = s.position->first;
    o["y"] = s.position->second;
  }
  o["maximized"] = s.maximized;
  const std::string text = json::write(o);
  const fs::path temp = fs::path(file).concat(".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      spdlog::debug("shell: couldn't write {}", temp.string());
      return;
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) spdlog::debug("shell: couldn't replace {}: {}", file.string(), ec.message());
}

Area work_area(const WindowState& s) {
  Area area{0, 0, default_width, default_height};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = nullptr;
  if (s.position) {
    monitor = gdk_display_get_monitor_at_point(display, s.position->first + s.width / 2,
                                               s.position->second + s.height / 2);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return area;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  if (r.width > 0 && r.height > 0) area = Area{r.x, r.y, r.width, r.height};
  return area;
}

void GtkShell::Impl::save_window_state() {
  if (gtk_window == nullptr || config.data_folder.empty()) return;
  WindowState s;
  gtk_window_get_size(gtk_window, &s.width, &s.height);
  int x = 0;
  int y = 0;
  gtk_window_get_position(gtk_window, &x, &y);
  s.position = std::make_pair(x, y);
  s.maximized = gtk_window_is_maximized(gtk_window) != FALSE;
  write_window_state(config.data_folder / window_state_file, s);
}

}  // namespace quorvella_app::platform
