#pragma once
// A private session bus with a notification daemon of our own on it: records what was posted and
// taps a banner as a click would. Each test gets its own bus, so tests run in parallel.

#include <memory>
#include <string>
#include <vector>

namespace quorvella_test {

class NotificationDaemon {
 public:
  struct Posted {
    unsigned id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  // Starts the bus (setting DBUS_SESSION_BUS_ADDRESS for this process) and owns the daemon's
  // name on it; call before the application starts.
  NotificationDaemon();
  ~NotificationDaemon();
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  bool ready() const;
  const std::vector<Posted>& posted() const;
  // Emits the daemon's "ActionInvoked" for banner `id` with `action` ("default" for a click).
  void tap(unsigned id, const std::string& action = "default");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvella_test
