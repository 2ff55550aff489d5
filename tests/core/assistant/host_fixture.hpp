#pragma once
// A supervisor on a real run-time, starting the scripted fake host, with its script and its
// record in a temporary folder.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/assistant/host/supervisor.hpp"
#include "core/film/film.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

namespace host = quorvella_core::assistant::host;

// A task's value, once it ends.
template <class T>
class Later {
 public:
  bool ready() const {
    std::lock_guard g(s_->m);
    return s_->value.has_value();
  }
  // Waits at most `limit`; none when the task hasn't ended by then.
  std::optional<T> get(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(s_->m);
    s_->cv.wait_for(g, limit, [&] { return s_->value.has_value(); });
    return s_->value;
  }

  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

template <class T>
Later<T> start(quorvella_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  Later<T> later;
  auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  boost::asio::co_spawn(rt.executor(), held(std::move(task)), [s = later.s_](std::exception_ptr, std::optional<T> value) {
    std::lock_guard g(s->m);
    s->value = std::move(value);
    s->cv.notify_all();
  });
  return later;
}

// Polls `done` every few milliseconds for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

class HostTest : public Repo {
 public:
  HostTest();
  ~HostTest() override;

  // A supervisor starting the fake host with `script`, or the executable at `path`.
  host::Supervisor make(const std::string& script, host::Supervisor::Timeouts timeouts = fast());
  host::Supervisor make_at(const std::filesystem::path& path, host::Supervisor::Timeouts timeouts = fast());
  void script(const std::string& text) const;
  static host::Supervisor::Timeouts fast() { return {std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)}; }

  // The lines the fake hosts recorded, and those starting with `prefix` without it.
  std::vector<std::string> recorded(const std::string& prefix) const;

  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    std::optional<T> value = rt.wait(std::move(task));
    if (!value) throw std::runtime_error("the run-time stopped");
    return std::move(*value);
  }
  void wait(boost::asio::awaitable<void> task);

  quorvella_core::Result<boost::json::value> ask(host::Supervisor& s, std::string kind,
                                                 boost::json::value params = boost::json::object{});

  // Events until the first `Exited`, or none more within `limit`.
  static std::vector<host::HostEvent> until_exit(quorvella_core::hub::Receiver<host::HostEvent>& rx,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  static std::vector<host::HostEvent> drain(quorvella_core::hub::Receiver<host::HostEvent>& rx);

  quorvella_core::runtime::Runtime rt{4};
  std::shared_ptr<quorvella_core::film::Film> film;
  std::filesystem::path script_path;
  std::filesystem::path record_path;

 private:
  std::vector<host::Supervisor> made_;
};

bool alive(std::uint32_t pid);
std::string error_text(const quorvella_core::Error& e);

}  // namespace quorvella_test
