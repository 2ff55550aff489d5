// The command bridge: the page's messages to the dispatcher or to the shell's own commands,
// their answers, and the window events handed to the page in order; answers and events go the
// same way, in one call of the page's script per drain.
#include <spdlog/spdlog.h>

#include "app/platform/gtk_impl.hpp"

namespace quorvella_app::platform {

quorvella_core::Result<void> Outbox::emit(std::string_view event, const json::value& payload) {
  std::lock_guard lock(mutex);
  if (closed) return quorvella_core::Error::invalid_state("the window is closed");
  queue.emplace_back(std::string(event), json::write(payload));
  schedule_drain_locked();
  return quorvella_core::success();
}

void Outbox::answer(std::string_view id, bool ok, std::string_view text) {
  std::string entry = "[";
  json::write_string(entry, id);
  if (ok) {
    entry += ",true,";
    entry += text;
  } else {
    entry += ",false,";
    json::write_string(entry, text);
  }
  entry += ']';
  std::lock_guard lock(mutex);
  if (closed) return;
  answers.push_back(std::move(entry));
  schedule_drain_locked();
}

void Outbox::schedule_drain_locked() {
  if (closed || drain_posted) return;
  // Answers go to whatever page asked; events wait for a page that has loaded.
  if (answers.empty() && (!page_ready || queue.empty())) return;
  drain_posted = true;
  // The shell's drain as it is when the job runs, so a drain posted before the shell went does nothing.
  post_main([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> run;
    {
      std::lock_guard lock(self->mutex);
      run = self->drain;
    }
    if (run) run();
  });
}

void Outbox::close() {
  std::lock_guard lock(mutex);
  closed = true;
  drain = nullptr;
}

void GtkShell::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The message is read here and nothing of it is kept: WebKit lets the values it made for a
  // quiet page go after some seconds, so an answer made in them later could meet them gone. The
  // answer goes back as window events do, in values WebKit makes as it hands them over.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    spdlog::warn("bridge: a message that isn't a JSON text was dropped");
    return;
  }
  char* raw = jsc_value_to_string(value);
  const std::string text(raw);
  g_free(raw);
  static_cast<Impl*>(data)->dispatch(text);
}

void GtkShell::Impl::dispatch(std::string_view text) {
  // No call of the page reaches the commands before the engines.
  run_setup();
  auto parsed = json::parse_strict(text);
  const json::object* message = parsed && parsed.value().is_object() ? &parsed.value().get_object() : nullptr;
  const json::value* id = message != nullptr ? message->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_string().empty() || id->get_string().size() > max_id) {
    // Without its id no answer can find the call: the page's own script always sends one.
    spdlog::warn("bridge: a message without its call's id was dropped");
    return;
  }
  PageCallback answer([outbox = std::weak_ptr<Outbox>(outbox), id = std::string(id->get_string())](bool ok, std::string reply) {
    if (auto box = outbox.lock()) box->answer(id, ok, reply);
  });
  // The commands' payload may be any value (only an object has keys); the shell's own want one.
  static const json::value no_args;
  const json::value* args = message->if_contains("args");
  if (args == nullptr) args = &no_args;
  if (const json::value* own = message->if_contains("shell"); own != nullptr && own->is_string()) {
    if (!args->is_object()) {
      answer.error("malformed command: \"args\" must be an object");
      return;
    }
    shell_command(own->get_string(), args->get_object(), std::move(answer));
    return;
  }
  const json::value* command = message->if_contains("command");
  if (command == nullptr || !command->is_string() || command->get_string().empty()) {
    answer.error("malformed command: \"command\" must be a name");
    return;
  }
  if (!config.dispatcher) {
    answer.error("The program isn't ready yet.");
    return;
  }
  try {
    config.dispatcher->invoke(command->get_string(), *args, std::move(answer));
  } catch (...) {
    spdlog::error("bridge: the dispatcher failed: {}", quorvella_core::Error::from_exception());
  }
}

void GtkShell::Impl::shell_command(std::string_view name, const json::object& args, PageCallback answer) {
  auto text = [&](std::string_view key) {
    const json::value* v = args.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto flag = [&](std::string_view key) {
    const json::value* v = args.if_contains(key);
    return v != nullptr && v->is_bool() && v->get_bool();
  };
  auto shared = std::make_shared<PageCallback>(std::move(answer));
  if (name == "drag") {
    begin_drag();
    shared->value(nullptr);
  } else if (name == "message") {
    MessageDialog d;
    const std::string kind = text("kind");
    d.kind = kind == "error" ? MessageKind::error : kind == "warning" ? MessageKind::warning : MessageKind::info;
    d.title = text("title");
    d.text = text("message");
    if (const json::value* b = args.if_contains("buttons"); b != nullptr && b->is_array()) {
      for (const auto& item : b->get_array()) {
        if (item.is_string()) d.buttons.emplace_back(item.get_string());
      }
    }
    message(std::move(d), [shared](std::optional<std::size_t> chosen) {
      if (chosen) {
        shared->value(static_cast<std::uint64_t>(*chosen));
      } else {
        shared->value(nullptr);
      }
    });
  } else if (name == "open" || name == "save") {
    FileDialog d;
    d.mode = name == "save" ? FileDialog::Mode::save : flag("directory") ? FileDialog::Mode::folder : FileDialog::Mode::open;
    d.title = text("title");
    d.multiple = flag("multiple");
    d.create_folders = flag("canCreateDirectories");
    d.default_name = text("defaultPath");
    if (const json::value* f = args.if_contains("filters"); f != nullptr && f->is_array()) {
      for (const auto& item : f->get_array()) {
        if (!item.is_object()) continue;
        FileFilter filter;
        if (const auto* n = item.get_object().if_contains("name"); n != nullptr && n->is_string()) filter.name = n->get_string();
        if (const auto* e = item.get_object().if_contains("extensions"); e != nullptr && e->is_array()) {
          for (const auto& ext : e->get_array()) {
            if (ext.is_string()) filter.extensions.emplace_back(ext.get_string());
          }
        }
        d.filters.push_back(std::move(filter));
      }
    }
    const bool many = d.multiple;
    choose(std::move(d), [shared, many](std::vector<std::string> paths) {
      if (paths.empty()) {
        shared->value(nullptr);
      } else if (!many) {
        shared->value(json::value(paths.front()));
      } else {
        json::array a;
        for (auto& p : paths) a.emplace_back(p);
        shared->value(a);
      }
    });
  } else {
    shared->error("malformed command: unknown shell command " + std::string(name));
  }
}

void GtkShell::Impl::begin_drag() {
  if (gtk_window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(gtk_window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::Impl::drain() {
  std::string batch = "[";
  std::string replies = "[";
  {
    std::lock_guard lock(outbox->mutex);
    outbox->drain_posted = false;
    if (view == nullptr) return;
    if (outbox->page_ready) {
      bool first = true;
      for (auto& [name, payload] : outbox->queue) {
        if (!first) batch += ',';
        first = false;
        batch += '[';
        json::write_string(batch, name);
        batch += ',';
        batch += payload;
        batch += ']';
      }
      outbox->queue.clear();
    }
    bool first = true;
    for (const std::string& entry : outbox->answers) {
      if (!first) replies += ',';
      first = false;
      replies += entry;
    }
    outbox->answers.clear();
  }
  batch += ']';
  replies += ']';
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "batch", "s", batch.c_str());
  g_variant_dict_insert(&args, "answers", "s", replies.c_str());
  webkit_web_view_call_async_javascript_function(
      view, "window.__quorvellaDeliver(JSON.parse(batch), JSON.parse(answers));", -1, g_variant_dict_end(&args),
      nullptr, nullptr, nullptr, &Impl::on_delivered, nullptr);
}

void GtkShell::Impl::on_delivered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v != nullptr) g_object_unref(v);
  if (error != nullptr) {
    spdlog::warn("shell: window events weren't delivered: {}", error->message);
    g_error_free(error);
  }
}

}  // namespace quorvella_app::platform
