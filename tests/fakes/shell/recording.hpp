#pragma once
// Recording fakes of the shell's interfaces, for code that drives the shell: each keeps what it
// was asked, in order, and answers as the test scripts it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/shell.hpp"
#include "core/hub/forward.hpp"

namespace quorvella_test {

class FakeWindow : public quorvella_app::platform::Window {
 public:
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void present() override { record("present"); }
  void deiconify() override { record("deiconify"); }
  void on_close_request(std::function<bool()> hold) override { hold_ = std::move(hold); }
  void with_webview(std::function<void(_WebKitWebView*)> job) override { job(nullptr); }

  // A close request as the user's close button makes it: true when the window closed.
  bool request_close() { return !(hold_ && hold_()); }
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<bool()> hold_;
};

class FakeMenu : public quorvella_app::platform::Menu {
 public:
  void set(std::vector<quorvella_app::platform::Submenu> menus, std::function<void(std::string_view)> handler) override;
  std::optional<bool> checked(std::string_view id) const override;
  void set_checked(std::string_view id, bool on) override;
  // Chooses an own item as a click would (a check item flips first).
  void choose(std::string_view id);
  const std::vector<quorvella_app::platform::Submenu>& menus() const { return menus_; }

 private:
  quorvella_app::platform::MenuItem* find(std::string_view id);
  std::vector<quorvella_app::platform::Submenu> menus_;
  std::function<void(std::string_view)> handler_;
};

class FakeDialogs : public quorvella_app::platform::Dialogs {
 public:
  void message(quorvella_app::platform::MessageDialog d, std::function<void(std::optional<std::size_t>)> answer) override;
  void choose(quorvella_app::platform::FileDialog d, std::function<void(std::vector<std::string>)> answer) override;
  // Scripted answers, used in order; a dialog without one stays unanswered.
  std::vector<std::optional<std::size_t>> message_answers;
  std::vector<std::vector<std::string>> file_answers;
  std::vector<quorvella_app::platform::MessageDialog> messages;
  std::vector<quorvella_app::platform::FileDialog> files;
};

class FakeNotifications : public quorvella_app::platform::Notifications {
 public:
  void post(quorvella_app::platform::Notification n) override { posted.push_back(std::move(n)); }
  void on_action(std::function<void(std::string_view, const boost::json::object&)> handler) override {
    handler_ = std::move(handler);
  }
  // The user acting on posted notification `index`.
  void act(std::size_t index, std::string_view action);
  std::vector<quorvella_app::platform::Notification> posted;

 private:
  std::function<void(std::string_view, const boost::json::object&)> handler_;
};

// Runs posted jobs when told; `exit` records the code.
class FakeShell : public quorvella_app::platform::Shell {
 public:
  void exit(int code) override;
  void post(std::function<void()> job) override;
  quorvella_app::platform::State& state() override { return state_; }
  // Runs every job posted so far, in order; answers how many ran.
  int run_posted();
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  quorvella_app::platform::State state_;
};

class FakeEmitter : public quorvella_core::hub::Emitter {
 public:
  quorvella_core::Result<void> emit(std::string_view event, const boost::json::value& payload) override;
  // "event payload-json" lines in order.
  std::vector<std::string> sent() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace quorvella_test
