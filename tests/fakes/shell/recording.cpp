/*
 * Records what code under test asks of the window, menu, dialogs, notifications, shell and
 * emitter, and lets a test play the user's part. The window, shell and emitter guard their lists
 * with a mutex and hand out copies; the menu, dialogs and notifications take no lock.
 */
#include "tests/fakes/shell/recording.hpp"

#include "base/json.hpp"

namespace quorvella_test {

namespace platform = quorvella_app::platform;

void FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeMenu::set(std::vector<platform::Submenu> menus, std::function<void(std::string_view)> handler) {
  menus_ = std::move(menus);
  handler_ = std::move(handler);
}

platform::MenuItem* FakeMenu::find(std::string_view id) {
  for (auto& sub : menus_) {
    for (auto& item : sub.items) {
      // The pointer leads into menus_, so it dangles once set() replaces the menus. With duplicate
      // ids the first match wins.
      if (item.kind == platform::MenuItem::Kind::own && item.id == id) return &item;
    }
  }
  return nullptr;
}

std::optional<bool> FakeMenu::checked(std::string_view id) const {
  // find() is non-const because set_checked() and choose() write through its result; here it is
  // only read.
  auto* item = const_cast<FakeMenu*>(this)->find(id);
  return item != nullptr ? item->checked : std::nullopt;
}

void FakeMenu::set_checked(std::string_view id, bool on) {
  if (auto* item = find(id); item != nullptr && item->checked) item->checked = on;
}

void FakeMenu::choose(std::string_view id) {
  if (auto* item = find(id); item != nullptr && item->checked) item->checked = !*item->checked;
  // Runs after the flip, so a handler that asks checked() sees the new state, and runs even when
  // no item has this id.
  if (handler_) handler_(id);
}

void FakeDialogs::message(platform::MessageDialog d, std::function<void(std::optional<std::size_t>)> answer) {
  messages.push_back(std::move(d));
  // With one scripted answer, the first dialog makes the size 1 and gets answer 0; the second
  // makes it 2 and gets none. The answer arrives before message() returns.
  if (messages.size() <= message_answers.size()) answer(message_answers[messages.size() - 1]);
}

void FakeDialogs::choose(platform::FileDialog d, std::function<void(std::vector<std::string>)> answer) {
  files.push_back(std::move(d));
  if (files.size() <= file_answers.size()) answer(file_answers[files.size() - 1]);
}

void FakeNotifications::act(std::size_t index, std::string_view action) {
  if (!handler_ || index >= posted.size()) return;
  auto parsed = quorvella_base::json::parse_strict(posted[index].extra_json);
  boost::json::object extra;
  // Text that doesn't parse, or isn't an object, leaves `extra` empty, and the handler still runs.
  if (parsed && parsed.value().is_object()) extra = parsed.value().get_object();
  handler_(action, extra);
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(1) and then exit(0) leaves 1.
  if (!exit_code_) exit_code_ = code;
}

void FakeShell::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

int FakeShell::run_posted() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    // Jobs run outside the lock because a job may call post(), which takes the same non-recursive
    // mutex. What it posts waits for the next run_posted().
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
  return static_cast<int>(jobs.size());
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

quorvella_core::Result<void> FakeEmitter::emit(std::string_view event, const boost::json::value& payload) {
  std::lock_guard lock(mutex_);
  sent_.push_back(std::string(event) + " " + quorvella_base::json::write(payload));
  return quorvella_core::success();
}

std::vector<std::string> FakeEmitter::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace quorvella_test
