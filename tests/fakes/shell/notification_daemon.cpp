/*
 * Plays the desktop's notification service on a bus started for the test. The constructor brings
 * up the bus, connects to it, registers the object and then asks for the name; calls then arrive
 * in Impl::on_call, which keeps each Notify as a Posted. Those calls and the name-acquired
 * callback are dispatched by the GLib main context, so the test has to let it run before ready()
 * or posted() can change. tap() goes the other way, from the test to the application.
 */
#include "tests/fakes/shell/notification_daemon.hpp"

#include <gio/gio.h>

#include <string>

namespace quorvella_test {

namespace {

// GDBus checks a call's argument types against this before on_call runs. Notify's inputs here,
// susssasa{sv}i, must therefore stay in step with the format string that unpacks them.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

}  // namespace

// Its address is given to GDBus as callback data, so it must stay in place until the destructor
// has withdrawn the name and the object.
struct NotificationDaemon::Impl {
  GTestDBus* bus = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint owner = 0;
  // Still false when the constructor returns, since the callback that sets it needs a turn of the
  // main loop.
  bool owned = false;
  // Starts at 1 because the notification protocol keeps 0 for "no banner".
  unsigned next_id = 1;
  std::vector<Posted> posted;

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const char* app = nullptr;
      guint replaces = 0;
      const char* icon = nullptr;
      const char* summary = nullptr;
      const char* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint timeout = 0;
      // The "&s" strings are borrowed from `parameters` and must not be freed; the iterator and
      // the hints are ours and are released below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Posted p;
      p.id = self->next_id++;
      p.summary = summary;
      p.body = body;
      // The protocol sends actions flat, key then label, so one action adds two entries to
      // `actions`.
      const char* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) p.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      self->posted.push_back(p);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", p.id));
    } else if (name == "GetCapabilities") {
      // "^as" finds the end of the array by its closing null.
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quorvella", "1", "1.2"));
    } else {
      // CloseNotification comes here: the empty reply completes the caller's call, and the banner
      // stays in `posted`.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

NotificationDaemon::NotificationDaemon() : impl_(std::make_unique<Impl>()) {
  impl_->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  // The bus helper clears DISPLAY (against D-Bus's X11 autolaunch); the window still needs it.
  const char* display = g_getenv("DISPLAY");
  // Copied, because the pointer from g_getenv may not outlive the change to the variable.
  const std::string kept = display != nullptr ? display : "";
  g_test_dbus_up(impl_->bus);
  if (!kept.empty()) g_setenv("DISPLAY", kept.c_str(), TRUE);
  // A connection of its own, not the shared one from g_bus_get, makes the daemon a separate peer
  // that the destructor can close. The message bus flag gives it a unique name, without which it
  // couldn't own another.
  impl_->connection = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(impl_->bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  impl_->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name owned finds the object
  // there.
  impl_->registration = g_dbus_connection_register_object(impl_->connection, "/org/freedesktop/Notifications",
                                                          impl_->node->interfaces[0], &vtable, impl_.get(), nullptr,
                                                          nullptr);
  impl_->owner = g_bus_own_name_on_connection(
      impl_->connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->owned = true; }, nullptr,
      impl_.get(), nullptr);
}

// Undoes the constructor from the end: name and object go while the connection is open, and the
// connection closes before its bus is stopped.
NotificationDaemon::~NotificationDaemon() {
  g_bus_unown_name(impl_->owner);
  g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  g_dbus_node_info_unref(impl_->node);
  g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
  g_object_unref(impl_->connection);
  g_test_dbus_down(impl_->bus);
  g_object_unref(impl_->bus);
}

bool NotificationDaemon::ready() const { return impl_->owned; }

// The live list, not a copy: a later Notify may move its elements, so don't hold a reference to
// one across a turn of the main loop.
const std::vector<NotificationDaemon::Posted>& NotificationDaemon::posted() const { return impl_->posted; }

// The null destination broadcasts the signal, and the flush waits until it has been sent. `id`
// isn't checked against `posted`.
void NotificationDaemon::tap(unsigned id, const std::string& action) {
  g_dbus_connection_emit_signal(impl_->connection, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
}

}  // namespace quorvella_test
