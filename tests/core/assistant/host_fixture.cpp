/*
 * Gives each test object one run-time, film and temporary folder, and tells the host process its
 * script and record paths through environment variables. A test writes the script, makes a
 * supervisor, blocks on the run-time for answers, then reads the record or the events. Copies of
 * the supervisors handed out are kept, and the destructor terminates them while the run-time still
 * exists.
 */
#include "tests/core/assistant/host_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/runs/runner.hpp"
#include "tests/support/paths.hpp"

namespace quorvella_test {

namespace runs = quorvella_core::runs;

// The condition is checked before the clock, so even a zero limit gets one try.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

HostTest::HostTest()
    : film(std::make_shared<quorvella_core::film::Film>(
          db(), runs::Runner(db(), runs::Timing{}, rt.executor(), rt.blocking()), quorvella_core::hub::Hub())),
      script_path(dir / "script"),
      record_path(dir / "record") {
  ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", script_path.c_str(), 1);
  ::setenv("QUORVELLA_FAKE_HOST_RECORD", record_path.c_str(), 1);
  script("");
}

HostTest::~HostTest() {
  for (auto& s : made_) wait(s.terminate());
}

// Opening truncates, so each call replaces the whole script; the temporary stream closes before
// the call returns.
void HostTest::script(const std::string& text) const { std::ofstream(script_path) << text; }

host::Supervisor HostTest::make(const std::string& text, host::Supervisor::Timeouts timeouts) {
  script(text);
  return make_at(quorvella_test::paths::fake_host, timeouts);
}

host::Supervisor HostTest::make_at(const std::filesystem::path& path, host::Supervisor::Timeouts timeouts) {
  host::Supervisor s(path, film, timeouts, rt);
  made_.push_back(s);
  return s;
}

std::vector<std::string> HostTest::recorded(const std::string& prefix) const {
  std::vector<std::string> out;
  // With no record file yet the stream fails to open and the result is empty.
  std::ifstream in(record_path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

void HostTest::wait(boost::asio::awaitable<void> task) {
  // The other overload tells a stopped run-time by a missing value, so a void task must yield one.
  // The task is a parameter, which keeps it in the coroutine's frame.
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  wait(wrapped(std::move(task)));
}

quorvella_core::Result<boost::json::value> HostTest::ask(host::Supervisor& s, std::string kind,
                                                         boost::json::value params) {
  return wait(s.request(std::move(kind), std::move(params)));
}

std::vector<host::HostEvent> HostTest::until_exit(quorvella_core::hub::Receiver<host::HostEvent>& rx,
                                                  std::chrono::milliseconds limit) {
  std::vector<host::HostEvent> out;
  eventually(
      [&] {
        // Empties the queue before each sleep. Events after the exit stay in the receiver; at the
        // limit, those gathered so far are returned.
        while (auto r = rx.try_recv()) {
          if (auto* e = std::get_if<host::HostEvent>(&*r)) {
            out.push_back(*e);
            if (std::holds_alternative<host::HostEvent::Exited>(e->what)) return true;
          }
        }
        return false;
      },
      limit);
  return out;
}

std::vector<host::HostEvent> HostTest::drain(quorvella_core::hub::Receiver<host::HostEvent>& rx) {
  std::vector<host::HostEvent> out;
  while (auto r = rx.try_recv()) {
    if (auto* e = std::get_if<host::HostEvent>(&*r)) out.push_back(*e);
  }
  return out;
}

bool alive(std::uint32_t pid) {
  // An ended process not yet reaped still has its folder, so it counts as alive.
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::string error_text(const quorvella_core::Error& e) { return refusal(e); }

}  // namespace quorvella_test
