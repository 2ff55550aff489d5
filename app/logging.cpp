#include "app/logging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/platform/folders.hpp"
#include "app/startup/log_filter.hpp"
#include "core/db/time.hpp"

namespace quorvella_app {

namespace fs = std::filesystem;

namespace {

// "quorvella.YYYY-MM-DD.log" in the folder the sink is given as its base name.
struct DailyName {
  static spdlog::filename_t calc_filename(const spdlog::filename_t& folder, const std::tm& t) {
    return fmt::format("{}/quorvella.{:04d}-{:02d}-{:02d}.log", folder, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  }
};
using DailySink = spdlog::sinks::daily_file_sink<std::mutex, DailyName>;

// Room for this many queued lines. When the writer falls behind, lines below a warning give way
// once the queue is three quarters full rather than a caller made to wait; warnings and errors
// take the rest of the room (waiting for it only when that is full too), and the next line
// written first says how many gave way.
constexpr std::size_t queue_lines = 16384;
constexpr std::size_t give_way_at = queue_lines - queue_lines / 4;

// In front of the queued logger (spdlog's is final): decides what gives way, and says so.
class QueuedLogger final : public spdlog::logger {
 public:
  QueuedLogger(const std::vector<spdlog::sink_ptr>& sinks, const std::shared_ptr<spdlog::details::thread_pool>& pool)
      : logger("quorvella"),
        pool_(pool),
        queued_(std::make_shared<spdlog::async_logger>("quorvella", sinks.begin(), sinks.end(), pool,
                                                       spdlog::async_overflow_policy::block)) {}

  void levels(spdlog::level::level_enum level) {
    set_level(level);
    queued_->set_level(level);
  }

  // The count of lines that gave way since the last mark, as a line of its own.
  void mark_left_out() {
    if (left_out_.load(std::memory_order_relaxed) == 0) return;
    const std::size_t n = left_out_.exchange(0);
    if (n == 0) return;
    queued_->log(spdlog::level::warn, "log: {} lines were left out here: the writer fell behind", n);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::warn) {
      auto pool = pool_.lock();
      if (pool && pool->queue_size() >= give_way_at) {
        left_out_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    mark_left_out();
    queued_->log(msg.time, msg.source, msg.level, msg.payload);
  }
  void flush_() override { queued_->flush(); }

 private:
  std::weak_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> queued_;
  std::atomic<std::size_t> left_out_{0};
};

// The writer thread and the sinks; dropping it drains the queue.
struct LogGuard {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
};

std::mutex guard_mutex;
std::optional<LogGuard> LOG_GUARD;

void glib_to_spdlog(GLogLevelFlags flags, const GLogField* fields, gsize n) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    const auto text = [&] {
      const auto* value = static_cast<const char*>(fields[i].value);
      return fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    };
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text();
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text();
  }
  // GLib keeps a library's INFO and DEBUG out of sight unless asked for (libvips says which
  // path each resize takes at INFO), so both are our debug; a critical is a library's warning.
  spdlog::level::level_enum level = spdlog::level::debug;
  if ((flags & G_LOG_LEVEL_ERROR) != 0) {
    level = spdlog::level::err;
  } else if ((flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    level = spdlog::level::warn;
  } else if ((flags & G_LOG_LEVEL_MESSAGE) != 0) {
    level = spdlog::level::info;
  }
  spdlog::log(level, "{}: {}", domain.empty() ? "glib" : domain, message);
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  glib_to_spdlog(flags, fields, n);
  return G_LOG_WRITER_HANDLED;
}

// ---- the panic report ----

// Filled once before the handlers go in, so the signal handler only reads plain bytes.
std::array<char, 4096> panic_path{};
std::atomic<bool> panicking{false};
std::terminate_handler previous_terminate = nullptr;
constexpr std::array fatal_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, fatal_signals.size()> previous_actions{};

// Never through a link planted at the name; only we may read what it says.
int open_panic_file() {
  return ::open(panic_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void write_all(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(fd, bytes, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
}

void report(std::string_view location, std::string_view message) {
  spdlog::error("panic{}: {}", location, message);
  if (panic_path[0] != '\0') {
    const std::string text = fmt::format("{}\npanic{}: {}\n", quorvella_core::db::now(), location, message);
    if (const int fd = open_panic_file(); fd >= 0) {
      write_all(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  end_logging();
}

// What `panic` hands to the terminate handler: its own message with the caller's location.
struct Panic {
  std::string message;
  std::string location;
};
std::mutex pending_mutex;
std::optional<Panic> pending;

void on_terminate() {
  if (!panicking.exchange(true)) {
    std::string location;
    std::string message;
    std::optional<Panic> own;
    {
      std::lock_guard lock(pending_mutex);
      own.swap(pending);
    }
    if (own) {
      location = own->location;
      message = own->message;
    } else if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s != nullptr ? s : "";
      } catch (...) {
      }
    }
    report(location, message);
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// Digits into `out` from the right; answers where they begin.
char* digits(char* end, unsigned long long value, int width) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
    --width;
  } while (value != 0 || width > 0);
  return end;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

// Only async-signal-safe calls: the stamp is formatted by hand from the clock.
void on_fatal_signal(int sig) {
  if (!panicking.exchange(true)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto secs = static_cast<long long>(ts.tv_sec);
    long long days = secs / 86400;
    long long rest = secs % 86400;
    // Civil date from days since 1970-01-01.
    days += 719468;
    const long long era = days / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    std::array<char, 256> line{};
    char* p = line.data();
    const auto put = [&](const char* s) {
      while (*s != '\0') *p++ = *s++;
    };
    const auto num = [&](unsigned long long v, int width) {
      std::array<char, 24> buf{};
      char* end = buf.data() + buf.size();
      for (char* d = digits(end, v, width); d != end; ++d) *p++ = *d;
    };
    num(static_cast<unsigned long long>(year), 4);
    put("-");
    num(static_cast<unsigned long long>(month), 2);
    put("-");
    num(static_cast<unsigned long long>(day), 2);
    put("T");
    num(static_cast<unsigned long long>(rest / 3600), 2);
    put(":");
    num(static_cast<unsigned long long>(rest % 3600 / 60), 2);
    put(":");
    num(static_cast<unsigned long long>(rest % 60), 2);
    put(".");
    num(static_cast<unsigned long long>(ts.tv_nsec), 9);
    put("Z\n");
    char* const message = p;
    put("panic: fatal signal ");
    num(static_cast<unsigned long long>(sig), 1);
    put(" (");
    put(signal_name(sig));
    put(")\n");

    if (panic_path[0] != '\0') {
      if (const int fd = open_panic_file(); fd >= 0) {
        write_all(fd, line.data(), static_cast<std::size_t>(p - line.data()));
        ::close(fd);
      }
    }
    write_all(STDERR_FILENO, message, static_cast<std::size_t>(p - message));
  }
  // The earlier handler (or the default one) sees the signal as if we were not here.
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    if (fatal_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
  }
  raise(sig);
}

void install_panic_report(const fs::path& logs) {
  const std::string path = logs.empty() ? std::string() : (logs / "last-panic.txt").string();
  if (path.size() < panic_path.size()) {
    std::memcpy(panic_path.data(), path.c_str(), path.size() + 1);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_ONSTACK;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) sigaction(fatal_signals[i], &action, &previous_actions[i]);
  });
}

// The folder, made when missing; false when it can't be written.
bool prepare_logs(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
             std::shared_ptr<spdlog::details::thread_pool> pool) {
  std::shared_ptr<spdlog::logger> logger;
  if (pool) {
    auto queued = std::make_shared<QueuedLogger>(sinks, pool);
    queued->levels(level);
    logger = std::move(queued);
  } else {
    logger = std::make_shared<spdlog::logger>("quorvella", sinks.begin(), sinks.end());
  }
  logger->set_level(level);
  // Warnings reach the file at once and everything else within a second, so a killed or crashed
  // program leaves its last lines, and two copies' lines land in the order they were said.
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void start_logging() {
  std::vector<spdlog::sink_ptr> sinks;
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
  sinks.push_back(out);

  const fs::path logs = platform::logs_folder();
  bool file = false;
  if (prepare_logs(logs)) {
    try {
      sinks.push_back(std::make_shared<DailySink>(logs.string(), 0, 0, false, 14));
      file = true;
    } catch (const spdlog::spdlog_ex&) {
    }
  }
  const spdlog::level::level_enum level = startup::log_level(std::getenv("QUORVELLA_LOG"));
  auto pool = std::make_shared<spdlog::details::thread_pool>(queue_lines, 1);
  std::optional<LogGuard> earlier;
  {
    std::lock_guard lock(guard_mutex);
    earlier = std::exchange(LOG_GUARD, LogGuard{pool, sinks, level});
  }
  install(sinks, level, pool);
  // An earlier guard's pool goes (drained first) only once no installed logger needs it.
  earlier.reset();
  spdlog::flush_every(std::chrono::seconds(1));

  static std::once_flag glib_once;
  std::call_once(glib_once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
  install_panic_report(file ? logs : fs::path());
  if (!file) spdlog::warn("couldn't write logs to {}", logs.string());
}

void end_logging() {
  std::optional<LogGuard> guard;
  {
    std::lock_guard lock(guard_mutex);
    guard.swap(LOG_GUARD);
  }
  if (!guard) return;
  if (auto queued = std::dynamic_pointer_cast<QueuedLogger>(spdlog::default_logger())) queued->mark_left_out();
  spdlog::default_logger()->flush();
  // A logger writing in place takes over before the pool goes: the periodic flush of every logger
  // must never meet the queued one without its pool, which throws on the flusher's thread and ends
  // the program as it quits.
  install(guard->sinks, guard->level, nullptr);
  // The pool's end waits for its thread, which writes every queued line first.
  guard->pool.reset();
  spdlog::default_logger()->flush();
}

[[noreturn]] void panic(std::string_view message, std::source_location where) {
  {
    std::lock_guard lock(pending_mutex);
    pending = Panic{std::string(message), fmt::format(" at {}:{}", where.file_name(), where.line())};
  }
  std::terminate();
}

}  // namespace quorvella_app
