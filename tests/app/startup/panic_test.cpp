// The panic report, each case in a child: the file's bytes, the error line, and the handler that
// was there before still running.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/logging.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::in_child;
using quorvella_test::slurp;

// Set in the child before the report goes in, so the report must hand on to them.
const char* marker = nullptr;
// The two statuses differ so that a test can tell which of the earlier handlers ended the child.
constexpr int terminate_status = 9;
constexpr int signal_status = 8;

// Uses plain system calls because it also runs inside a signal handler, where streams and
// allocation aren't allowed. The empty file's existence is the whole message.
void mark() {
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) ::close(fd);
}

void earlier_terminate() {
  mark();
  // _exit skips exit handlers and static destructors, which shouldn't run in a process that is
  // already failing.
  _exit(terminate_status);
}

void earlier_signal(int) {
  mark();
  _exit(signal_status);
}

// The status is the raw wait status, so it has to go through WIFEXITED and WEXITSTATUS before it
// is compared.
struct Outcome {
  int status = 0;
  std::string panic_file;
  std::string log;
  bool earlier_ran = false;
};

// Runs the fault in a child and then reads what it left under `dir`, so a crash can't take the
// test runner with it. Give it a fresh folder per call, or files from an earlier crash would be
// read too.
Outcome crash(const quorvella_test::TempDir& dir, const std::function<void()>& fault) {
  const fs::path mark_file = dir / "earlier-ran";
  const int status = in_child([&] {
    quorvella_test::output_to("/dev/null", true);
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    // A bare pointer into mark_file, which stays alive for the whole call, so the handlers needn't
    // build a path.
    marker = mark_file.c_str();
    std::set_terminate(earlier_terminate);
    struct sigaction action {};
    action.sa_handler = earlier_signal;
    sigaction(SIGSEGV, &action, nullptr);
    // Has to come after both handlers are set: installed later, they would replace the report
    // instead of being called by it.
    quorvella_app::start_logging();
    fault();
  });
  Outcome o;
  o.status = status;
  const fs::path logs = dir / "quorvella" / "logs";
  o.panic_file = slurp(logs / "last-panic.txt");
  for (const auto& entry : fs::directory_iterator(logs)) {
    // The log's file name isn't fixed here, so text from all .log files is joined; the tests just
    // search it.
    if (entry.path().extension() == ".log") o.log += slurp(entry.path());
  }
  o.earlier_ran = fs::exists(mark_file);
  return o;
}

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ\n" then `rest`.
bool stamped(const std::string& text, const std::string& rest) {
  // A '0' stands for any digit and other characters must match exactly. The shape is 31 characters
  // long, so with "panic: boom\n" the text must be 43.
  constexpr std::string_view shape = "0000-00-00T00:00:00.000000000Z\n";
  // Comparing sizes first keeps the loop's index inside the text.
  if (text.size() != shape.size() + rest.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters: isdigit is undefined for negative values, which a plain char can hold.
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return text.substr(shape.size()) == rest;
}

TEST(Panic, EscapingExceptionsAreReportedAndTheEarlierHandlerRuns) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string line;
  };
  const std::vector<Case> cases{
      {"runtime_error", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, "panic: boom"},
      {"a number", [] { std::thread([] { throw 42; }).join(); }, "panic: "},
      {"a string", [] { std::thread([] { throw std::string("text"); }).join(); }, "panic: text"},
  };
  for (const Case& c : cases) {
    quorvella_test::TempDir dir;
    const Outcome o = crash(dir, c.fault);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == terminate_status) << c.name;
    EXPECT_TRUE(stamped(o.panic_file, c.line + "\n")) << c.name << ": " << o.panic_file;
    EXPECT_NE(o.log.find("[error] " + c.line), std::string::npos) << c.name << ": " << o.log;
    EXPECT_TRUE(o.earlier_ran) << c.name;
  }
}

TEST(Panic, OwnPanicsCarryTheirLocation) {
  quorvella_test::TempDir dir;
  const Outcome o = crash(dir, [] { quorvella_app::panic("failed to build Quorvella"); });
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == terminate_status);
  // If there were no newline, npos + 1 wraps to 0, and the stamp check below then fails on length.
  const std::size_t body = o.panic_file.find('\n') + 1;
  // The rest is taken from the text itself, so this line checks just the stamp; the next ones
  // check the body.
  EXPECT_TRUE(stamped(o.panic_file, o.panic_file.substr(body))) << o.panic_file;
  EXPECT_TRUE(o.panic_file.substr(body).starts_with("panic at ")) << o.panic_file;
  EXPECT_NE(o.panic_file.find("panic_test.cpp:"), std::string::npos) << o.panic_file;
  EXPECT_TRUE(o.panic_file.ends_with(": failed to build Quorvella\n")) << o.panic_file;
  EXPECT_NE(o.log.find("failed to build Quorvella"), std::string::npos);
  EXPECT_TRUE(o.earlier_ran);
}

TEST(Panic, AFatalSignalIsReportedWithSafeCallsAndHandedOn) {
  quorvella_test::TempDir dir;
  // The process survives the report itself, and it is the earlier handler that ends it with 8.
  const Outcome o = crash(dir, [] { raise(SIGSEGV); });
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == signal_status) << o.status;
  EXPECT_TRUE(stamped(o.panic_file, "panic: fatal signal 11 (SIGSEGV)\n"))
      << o.panic_file;
  EXPECT_TRUE(o.earlier_ran);
}

TEST(Panic, ALinkPlantedAtTheNameIsNotFollowed) {
  quorvella_test::TempDir dir;
  const fs::path logs = dir / "quorvella" / "logs";
  fs::create_directories(logs);
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, logs / "last-panic.txt");
  // Doesn't use crash(), which sets handlers: with none set, the report hands on to the default
  // one, which aborts. That is why a death by signal is expected below.
  const int status = in_child([&] {
    quorvella_test::output_to("/dev/null", true);
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    quorvella_app::start_logging();
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(logs / "last-panic.txt"));
}

}  // namespace
