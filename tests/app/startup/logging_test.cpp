// The program's logging: colours by NO_COLOR, the filter, every queued line reaching the file, and
// the folder it goes to.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/details/registry.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/platform/folders.hpp"
#include "app/startup/log_filter.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::in_child;
using quorvella_test::output_to;
using quorvella_test::slurp;

// The one daily file in the logs folder.
std::string log_file_text(const fs::path& logs) {
  std::string text;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quorvella.") && name.ends_with(".log")) {
      // Only the length is checked, not the digits: "quorvella." is 10 characters, the date 10 and
      // ".log" 4, so 24 together.
      EXPECT_EQ(name.size(), std::string("quorvella.YYYY-MM-DD.log").size()) << name;
      text += slurp(entry.path());
      ++files;
    }
  }
  // A plain EXPECT lets the text still come back: empty with no file, joined in directory order
  // with several.
  EXPECT_EQ(files, 1);
  return text;
}

// Each case runs in a child process, so the changed environment, the redirected output and the
// started logger end with it and the next case begins afresh. The parent then reads what the child
// left in the files.
TEST(Logging, NoColorDecidesColoursOnStandardOutputOnly) {
  struct Case {
    const char* no_color;
    bool colours;
  };
  // NO_COLOR counts when it is set and not empty: unset and "" both keep the colours, "1" drops
  // them.
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    quorvella_test::TempDir dir;
    const fs::path out = dir / "stdout";
    const int status = in_child([&] {
      // Standard output is a regular file here, not a terminal, and two cases still expect
      // colours: the choice can't rest on what standard output is.
      output_to(out);
      setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
      if (c.no_color == nullptr) {
        unsetenv("NO_COLOR");
      } else {
        setenv("NO_COLOR", c.no_color, 1);
      }
      quorvella_app::start_logging();
      spdlog::warn("a line to look at");
      // Lines wait in a queue for the writer, so leaving without this could lose the line the
      // parent looks for.
      quorvella_app::end_logging();
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string shown = slurp(out);
    const std::string kept = log_file_text(dir / "quorvella" / "logs");
    const std::string which = c.no_color == nullptr ? "unset" : std::string("\"") + c.no_color + "\"";
    EXPECT_NE(shown.find("a line to look at"), std::string::npos) << which;
    // ESC followed by "[" starts a terminal colour sequence. Its presence has to equal the case's
    // flag, so a missing colour fails as well as an unwanted one.
    EXPECT_EQ(shown.find("\033[") != std::string::npos, c.colours) << which;
    EXPECT_NE(kept.find("a line to look at"), std::string::npos) << which;
    EXPECT_EQ(kept.find('\033'), std::string::npos) << which;
  }
}

TEST(Logging, FilterTakesLevelNamesAndFallsBackToInfo) {
  using quorvella_app::startup::log_level;
  EXPECT_EQ(log_level(nullptr), spdlog::level::info);
  EXPECT_EQ(log_level("debug"), spdlog::level::debug);
  EXPECT_EQ(log_level("trace"), spdlog::level::trace);
  EXPECT_EQ(log_level("error"), spdlog::level::err);
  // One unknown word spoils the whole value: the "warn" before it isn't kept and the level falls
  // back to info.
  EXPECT_EQ(log_level("warn,nonsense"), spdlog::level::info);
  EXPECT_EQ(log_level("warn,debug"), spdlog::level::debug);
  EXPECT_EQ(log_level(""), spdlog::level::info);
  // "off" is a level name in spdlog, but the filter doesn't take it, so this value can't silence
  // the log.
  EXPECT_EQ(log_level("off"), spdlog::level::info);
}

TEST(Logging, FilterReachesTheLogger) {
  quorvella_test::TempDir dir;
  const int status = in_child([&] {
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    setenv("QUORVELLA_LOG", "warn", 1);
    quorvella_app::start_logging();
    spdlog::info("not kept");
    spdlog::warn("kept");
    quorvella_app::end_logging();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string kept = log_file_text(dir / "quorvella" / "logs");
  EXPECT_NE(kept.find("kept"), std::string::npos);
  // "not kept" contains "kept", so the check above would pass on the wrong line alone; this one
  // shows that the info line was dropped.
  EXPECT_EQ(kept.find("not kept"), std::string::npos);
}

// A library's INFO and DEBUG lines (libvips tells its resize paths at INFO) stay below the
// default filter; its warnings and criticals are warnings.
TEST(Logging, GlibLinesComeInAtTheirLevels) {
  for (const char* filter : {"debug", "info"}) {
    quorvella_test::TempDir dir;
    const int status = in_child([&] {
      setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
      setenv("QUORVELLA_LOG", filter, 1);
      output_to("/dev/null");
      quorvella_app::start_logging();
      // GLib ranks INFO below MESSAGE, so this line is expected as debug while the message further
      // down becomes info.
      g_log("VIPS", G_LOG_LEVEL_INFO, "reducev: using vector path");
      g_log("VIPS", G_LOG_LEVEL_DEBUG, "a debug line");
      g_log("VIPS", G_LOG_LEVEL_MESSAGE, "a message");
      g_log("VIPS", G_LOG_LEVEL_WARNING, "a warning");
      g_log("VIPS", G_LOG_LEVEL_CRITICAL, "a critical");
      quorvella_app::end_logging();
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter;
    const std::string kept = log_file_text(dir / "quorvella" / "logs");
    const bool debug = std::string(filter) == "debug";
    const auto has = [&](const std::string& line) { return kept.find(line) != std::string::npos; };
    EXPECT_EQ(has("[debug] VIPS: reducev: using vector path"), debug) << kept;
    EXPECT_EQ(has("[debug] VIPS: a debug line"), debug) << kept;
    EXPECT_FALSE(has("[info] VIPS: reducev")) << kept;
    EXPECT_TRUE(has("[info] VIPS: a message")) << kept;
    EXPECT_TRUE(has("[warning] VIPS: a warning")) << kept;
    EXPECT_TRUE(has("[warning] VIPS: a critical")) << kept;
  }
}

TEST(Logging, EveryLineFromManyThreadsReachesTheFileByTheEnd) {
  quorvella_test::TempDir dir;
  const int status = in_child([&] {
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    output_to("/dev/null");
    quorvella_app::start_logging();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 2500; ++i) spdlog::info("line {} {}", t, i);
      });
    }
    // The threads must be done before end_logging, or lines could be logged after the end and the
    // count would fall short.
    for (auto& th : threads) th.join();
    quorvella_app::end_logging();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string kept = log_file_text(dir / "quorvella" / "logs");
  int lines = 0;
  // Each message holds "line " once, so a hit is a message: 4 threads of 2500 give 10000.
  for (std::size_t at = kept.find("line "); at != std::string::npos; at = kept.find("line ", at + 1)) ++lines;
  EXPECT_EQ(lines, 10000);
}

// A writer held up (standard output a pipe nobody reads yet): the lines below a warning that
// give way are counted where they went missing, and every warning and error is kept.
TEST(Logging, AWriterBehindKeepsWarningsAndCountsTheLinesLeftOut) {
  quorvella_test::TempDir dir;
  // Of the 60000 lines, i = 999, 1999 and so on up to 59999 are loud: 60 together, 30 warnings and
  // 30 errors in turn. The other 59940 are info lines.
  constexpr int lines = 60000;
  const int status = in_child([&] {
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    int held[2];
    if (pipe(held) != 0) _exit(2);
    ::dup2(held[1], STDOUT_FILENO);
    quorvella_app::start_logging();
    for (int i = 0; i < lines; ++i) {
      if (i % 1000 == 999) {
        i % 2000 == 999 ? spdlog::warn("warning {}", i) : spdlog::error("error {}", i);
      } else {
        spdlog::info("line {}", i);
      }
    }
    // Started only after the last line is logged, so the pipe fills and the writer stays stuck
    // while lines pile up. It has to run before end_logging, since a writer stuck on a full pipe
    // couldn't finish the queue.
    std::thread reader([fd = held[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    quorvella_app::end_logging();
    ::close(STDOUT_FILENO);
    ::close(held[1]);
    // read returns 0 only once both write ends, the duplicate on standard output and held[1], are
    // closed; with either still open this join would wait forever.
    reader.join();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string kept = log_file_text(dir / "quorvella" / "logs");
  int info = 0;
  int kept_loud = 0;
  long left_out = 0;
  std::istringstream in(kept);
  for (std::string line; std::getline(in, line);) {
    if (line.find("] line ") != std::string::npos) ++info;
    if (line.find("] warning ") != std::string::npos || line.find("] error ") != std::string::npos) ++kept_loud;
    // "log: " is five characters, so the number is read right after it: "log: 120" adds 120.
    // Several gaps can be reported, hence the sum.
    if (const auto at = line.find("log: "); at != std::string::npos) left_out += std::atol(line.c_str() + at + 5);
  }
  EXPECT_EQ(kept_loud, lines / 1000);
  EXPECT_GT(left_out, 0) << "the writer never fell behind";
  // Kept and left-out info lines must add up to 60000 - 60 = 59940, so no line vanishes uncounted.
  EXPECT_EQ(info + left_out, lines - lines / 1000);
}

// The periodic flush of every logger can come at any moment of the end (or of a new start); it
// must never find the queued logger without its writer, which throws on the flusher's thread.
TEST(Logging, AFlushOfEveryLoggerDuringTheEndOrARestartIsSafe) {
  quorvella_test::TempDir dir;
  const int status = in_child([&] {
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    output_to("/dev/null");
    std::atomic<bool> done = false;
    quorvella_app::start_logging();
    // Flushes without pause, in place of the periodic timer, from the first start through the
    // restarts. An exception escaping this thread calls std::terminate, which the parent sees as
    // an abnormal exit.
    std::thread flusher([&] {
      while (!done) spdlog::details::registry::instance().flush_all();
    });
    for (int round = 0; round < 20; ++round) {
      // A queue to drain keeps the writer's end long enough for the flushes to meet it.
      for (int i = 0; i < 4000; ++i) spdlog::info("round {} line {}", round, i);
      // Even rounds end logging and start it again; odd rounds call start_logging while it is
      // still running, so the flushes meet both.
      if (round % 2 == 0) {
        quorvella_app::end_logging();
      }
      quorvella_app::start_logging();
    }
    done = true;
    flusher.join();
    quorvella_app::end_logging();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Logging, LogsFolderComesFromStateHomeThenHomeThenAPrivateFolder) {
  quorvella_test::TempDir dir;
  const fs::path answer = dir / "answer";
  // The folder is worked out in a child, whose environment can be changed freely, and comes back
  // through the answer file because the child's memory isn't the parent's. A null argument unsets
  // the variable.
  const auto logs_dir_with = [&](const char* state, const char* home) {
    const int status = in_child([&] {
      state ? setenv("XDG_STATE_HOME", state, 1) : unsetenv("XDG_STATE_HOME");
      home ? setenv("HOME", home, 1) : unsetenv("HOME");
      std::ofstream(answer) << quorvella_app::platform::logs_folder().string();
    });
    // ASSERT can't stand here: it returns without a value, and this lambda returns a string.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return slurp(answer);
  };
  EXPECT_EQ(logs_dir_with("/state", "/home/x"), "/state/quorvella/logs");
  // A relative XDG_STATE_HOME is ignored, and $HOME with ".local/state" takes its place.
  EXPECT_EQ(logs_dir_with("relative", "/home/x"), "/home/x/.local/state/quorvella/logs");
  // Without $HOME the password database names the home folder; never the shared "/tmp".
  const std::string fallback = logs_dir_with(nullptr, nullptr);
  EXPECT_TRUE(fs::path(fallback).is_absolute()) << fallback;
  EXPECT_NE(fallback, "/tmp");
  EXPECT_FALSE(fallback.starts_with("/tmp/Library")) << fallback;
}

TEST(Logging, AnUnwritableFolderLeavesStandardOutputAndWarns) {
  quorvella_test::TempDir dir;
  const fs::path out = dir / "stdout";
  // A regular file can't hold folders, so making "file/quorvella/logs" fails even for root, whom
  // permission bits wouldn't stop.
  std::ofstream(dir / "file") << "x";
  const int status = in_child([&] {
    output_to(out);
    // A file where the folder should go.
    setenv("XDG_STATE_HOME", (dir / "file").c_str(), 1);
    quorvella_app::start_logging();
    spdlog::info("still shown");
    quorvella_app::end_logging();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string shown = slurp(out);
  EXPECT_NE(shown.find("couldn't write logs to " + (dir / "file" / "quorvella" / "logs").string()), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("still shown"), std::string::npos);
}

}  // namespace
