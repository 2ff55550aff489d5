// The built program as a child process, in a home of its own: a copy that finds the data folder
// held hands over or gives up, a relaunched copy waits for the folder, and a data folder that
// can't be made reaches the set-up.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/single_instance.hpp"
#include "app/version.hpp"
#include "core/db/db.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace db = quorvella_core::db;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A home with its own data, state, cache and runtime folders.
struct Home {
  quorvella_test::TempDir dir;
  // Home makes the parent but not this folder, so a test can claim it, leave it missing or put a
  // file in its place.
  fs::path data_folder() const { return dir / "data" / quorvella_app::app_id; }
  // Has to give the same path as the program's own naming, or the two wouldn't meet. An id such as
  // "a.b-c" would become "a_b_c_si.sock" in the run folder.
  fs::path socket() const {
    std::string name(quorvella_app::app_id);
    for (char& c : name) {
      if (c == '.' || c == '-') c = '_';
    }
    return dir / "run" / (name + "_si.sock");
  }
  Home() {
    for (const char* sub : {"data", "state", "cache", "config", "run"}) fs::create_directories(dir / sub);
    // The runtime folder is meant to be open to its owner alone, whatever the umask gave it.
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
};

// Owns one child process from the constructor to the destructor, with its output going to a file
// in the home. The Home must outlive it.
class Program {
 public:
  // Arguments and environment are fully built before the fork. The test process may have other
  // threads, such as the one in Listening, so the child may make just simple system calls before
  // it becomes the program.
  Program(const Home& home, const std::vector<std::string>& args) : out_(home.dir / "out.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // Drops the variables that are set anew below, and other XDG_ ones, so the tester's own
      // folders don't leak in and no name appears twice.
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("NO_COLOR=") ||
          v.starts_with("LSAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    const fs::path& d = home.dir.path();
    env.push_back("HOME=" + d.string());
    for (const auto& [key, sub] : std::vector<std::pair<std::string, std::string>>{
             {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
             {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"}}) {
      env.push_back(key + "=" + (d / sub).string());
    }
    env.emplace_back("NO_COLOR=1");
    // GTK, fontconfig and WebKit keep caches for the life of the process.
    env.push_back("LSAN_OPTIONS=suppressions=" + std::string(quorvella_test::paths::source_dir) + "/tests/app/lsan.supp");

    std::vector<std::string> argv{quorvella_test::paths::program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // These point into the strings of argv, so argv mustn't change from here until the exec. The
    // same goes for env and envp.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The descriptor closes itself on exec, but its copies at 1 and 2 don't inherit that flag, so
    // the program keeps just those two.
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Taken before the fork, so ages and end times include the program's own start.
    started_ = clock_type::now();
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argp[0], argp.data(), envp.data());
      // Reached when the exec fails. No test expects 127, so a program that can't be started shows
      // up as a wrong status.
      _exit(127);
    }
    ::close(fd);
  }
  ~Program() {
    // A stored status means the child was already reaped and its pid may belong to another process
    // by now, so it mustn't be signalled.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same child a second time.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return quorvella_test::slurp(out_); }
  std::chrono::milliseconds age() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started_);
  }

  // The wait status once it ended within `limit`; none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    // Polls instead of blocking, so the limit can be kept. The child is reaped once and later
    // calls return the stored status. wait(0ms) is a single look, used to check that the program
    // still runs.
    const auto end = clock_type::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        // Noted when the poll sees the end, so it can be a few milliseconds late.
        ended_ = age();
      } else if (clock_type::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }
  // Stays zero until wait() has seen the program end.
  std::chrono::milliseconds ended() const { return ended_; }
  clock_type::time_point exited_at() const { return started_ + ended_; }

  bool says(std::string_view text, std::chrono::milliseconds limit) const {
    // Reads the whole file again on each pass, and looks before checking the time, so text that is
    // already there is found even with no time left.
    const auto end = clock_type::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (clock_type::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  clock_type::time_point started_;
  std::optional<int> status_;
  std::chrono::milliseconds ended_{0};
};

// A copy already running: it listens on the hand-over socket and records what each peer sent.
class Listening {
 public:
  explicit Listening(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    // Binding and listening are done before the constructor returns, so a program started
    // afterwards can connect at once, even if the thread hasn't reached accept yet.
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        {
          std::lock_guard lock(mutex_);
          // Keeps the time of the first connection; later ones don't move it.
          if (!connected_) connected_ = clock_type::now();
        }
        std::string got;
        char buf[256];
        ssize_t n = 0;
        while ((n = ::read(peer, buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(peer);
        // Taken after the read, not during it, so a slow peer doesn't block received() or
        // connected_at().
        std::lock_guard lock(mutex_);
        if (closing_) return;
        received_.push_back(std::move(got));
      }
    });
  }
  // The order matters: the flag goes up, the shutdown wakes a blocked accept, and the thread is
  // joined before the descriptor is closed, so its number can't be reused under the thread. The
  // socket file stays on disk.
  ~Listening() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // Returns a copy, since the thread may still be adding to the list.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::optional<clock_type::time_point> connected_at() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  // Guards the three members below, which the accepting thread shares with the test.
  std::mutex mutex_;
  bool closing_ = false;
  std::vector<std::string> received_;
  std::optional<clock_type::time_point> connected_;
};

// Makes the test process play the running copy: the folder counts as held for as long as the
// returned claim lives.
db::Claim hold(const fs::path& folder) {
  fs::create_directories(folder);
  auto claim = db::claim_folder(folder);
  EXPECT_TRUE(claim) << claim.error();
  return std::move(claim).value();
}

// Whether `pid` holds the flock on the folder's lock file, as the kernel lists it.
bool holds_lock(pid_t pid, const fs::path& folder) {
  struct stat st {};
  // No lock file yet means nobody holds it.
  if (::stat((folder / "quorvella.lock").c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, kind, mode, access, who, where;
    in >> n >> kind >> mode >> access >> who >> where;
    // A "->" line is a process still waiting for a lock. The relaunched copy may be listed that
    // way, and it mustn't count as a holder.
    if (kind == "->") continue;
    // The field reads major:minor:inode, so "08:01:5678" gives "5678".
    const std::string inode = where.substr(where.rfind(':') + 1);
    if (kind == "FLOCK" && who == std::to_string(pid) && inode == std::to_string(st.st_ino)) return true;
  }
  return false;
}

// False as well for a program that still runs or was ended by a signal.
bool ended_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(Process, ARunningCopyThatAnswersTakesTheHandOverAtOnce) {
  Home home;
  const db::Claim claim = hold(home.data_folder());
  // Has to listen before the program starts, or the program would find nobody to hand over to.
  Listening running(home.socket());
  Program second(home, {});
  const auto status = second.wait(10s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_TRUE(ended_with(status, 0)) << *status << "\n" << second.output();
  // Timed from the hand-over, so a slow start of the program under the sanitizers doesn't count.
  const auto connected = running.connected_at();
  ASSERT_TRUE(connected);
  // Below the three seconds a silent copy is given, so running into that wait would fail here.
  EXPECT_LT(second.exited_at() - *connected, 2500ms);
  // One hand-over, and its whole content is two zero bytes.
  EXPECT_EQ(running.received(), std::vector<std::string>{std::string(2, '\0')});
  EXPECT_NE(second.output().find("Quorvella is already open; brought it forward"), std::string::npos)
      << second.output();
}

TEST(Process, ARunningCopyThatDoesntAnswerIsGivenThreeSeconds) {
  Home home;
  const db::Claim claim = hold(home.data_folder());
  // The folder is held but nothing listens on the socket, so no answer can come.
  Program second(home, {});
  const auto status = second.wait(30s);
  ASSERT_TRUE(status) << second.output();
  // Giving up is still a normal end with status 0; the message below is what tells it from a
  // hand-over.
  EXPECT_TRUE(ended_with(status, 0)) << *status << "\n" << second.output();
  EXPECT_GE(second.ended(), 3000ms);
  // The start under the sanitizers is counted too: on a loaded machine it took 9 s.
  EXPECT_LT(second.ended(), 25000ms);
  EXPECT_NE(second.output().find("another Quorvella holds the data folder and didn't answer; quitting"),
            std::string::npos)
      << second.output();
}

TEST(Process, ARelaunchedCopyWaitsForTheFolderWithoutHandingOver) {
  Home home;
  // Optional, so that the claim can be let go in the middle of the test.
  std::optional<db::Claim> claim = hold(home.data_folder());
  Listening running(home.socket());
  Program relaunched(home, {"--relaunched"});
  // The old copy lets go after five seconds.
  std::this_thread::sleep_for(5s - relaunched.age());
  // Five seconds is past the three after which an ordinary second copy gives up, so still running
  // shows that this one really waits.
  EXPECT_FALSE(relaunched.wait(0ms)) << relaunched.output();
  EXPECT_FALSE(holds_lock(relaunched.pid(), home.data_folder()));
  claim.reset();
  const auto end = clock_type::now() + 5s;
  while (!holds_lock(relaunched.pid(), home.data_folder()) && clock_type::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  // Asked again because the loop also ends when its time runs out.
  EXPECT_TRUE(holds_lock(relaunched.pid(), home.data_folder())) << relaunched.output();
  EXPECT_FALSE(relaunched.wait(0ms)) << relaunched.output();
  // The socket was open the whole time, so an empty list means the copy chose not to hand over.
  EXPECT_TRUE(running.received().empty());
}

// The relaunched copy answers the copies started after it: the next start brings its window
// forward, however late the copy before it took its own socket away.
TEST(Process, ARelaunchedCopyTakesTheHandOversOfLaterStarts) {
  Home home;
  std::optional<db::Claim> claim = hold(home.data_folder());
  std::optional<Listening> running;
  running.emplace(home.socket());
  Program relaunched(home, {"--relaunched"});
  // Lets the relaunched copy start while the folder is still held and the old socket still
  // listens.
  std::this_thread::sleep_for(500ms);
  claim.reset();
  const auto end = clock_type::now() + 30s;
  while (!holds_lock(relaunched.pid(), home.data_folder()) && clock_type::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  // An assertion, since the later start has nobody to reach unless this copy took the folder.
  ASSERT_TRUE(holds_lock(relaunched.pid(), home.data_folder())) << relaunched.output();
  // The copy before it goes; its socket file has been replaced by the relaunched copy's.
  running.reset();
  // The old listener is gone by now, so the answer this copy gets has to come from the relaunched
  // one.
  Program again(home, {});
  const auto status = again.wait(30s);
  ASSERT_TRUE(status) << again.output();
  EXPECT_TRUE(ended_with(status, 0)) << *status << "\n" << again.output();
  EXPECT_NE(again.output().find("Quorvella is already open; brought it forward"), std::string::npos)
      << again.output();
  // Taking a hand-over mustn't end the copy that answered it.
  EXPECT_FALSE(relaunched.wait(0ms)) << relaunched.output();
}

TEST(Process, ADataFolderThatIsAFileReachesTheSetUpAndSigtermQuits) {
  Home home;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. A file at this path keeps a folder from being made there.
  std::ofstream(home.data_folder()) << "not a folder";
  Program program(home, {});
  ASSERT_TRUE(program.says("startup failed: couldn't create " + home.data_folder().string(), 30s))
      << program.output();
  // The failed start is shown to the user rather than ending the program, so it must still be
  // running here.
  EXPECT_FALSE(program.wait(0ms));
  // Without the engines there is nothing to save: the signal ends the program at once.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const auto status = program.wait(10s);
  ASSERT_TRUE(status) << program.output();
  // An exit with 0, not a death by signal, shows that the program handled SIGTERM itself.
  EXPECT_TRUE(ended_with(status, 0)) << *status << "\n" << program.output();
  EXPECT_NE(program.output().find("quitting"), std::string::npos) << program.output();
  // The file in the way must be left as it was, neither replaced nor emptied.
  EXPECT_EQ(quorvella_test::slurp(home.data_folder()), "not a folder");
}

// The daily log file's text, "" while there is none.
std::string log_text(const Home& home) {
  std::string text;
  std::error_code ec;
  // With the error code, a folder that doesn't exist yet gives an empty walk instead of an
  // exception, so this can be polled from the start.
  for (const auto& entry : fs::directory_iterator(home.dir / "state" / "quorvella" / "logs", ec)) {
    if (entry.path().extension() == ".log") text += quorvella_test::slurp(entry.path());
  }
  return text;
}

TEST(Process, AKilledProgramLeavesItsStartUpLinesInTheLogFile) {
  Home home;
  Program program(home, {});
  const std::string started = std::string("Quorvella ") + quorvella_app::version;
  // The window's frame-rate line comes once the window is up.
  const auto kept = [&] {
    // Reads the file afresh on each call and wants both lines in the same reading. The second
    // appears late in the start, so the kill comes after the start-up lines were due.
    const std::string text = log_text(home);
    return text.find(started) != std::string::npos && text.find("120 Hz") != std::string::npos;
  };
  const auto end = clock_type::now() + 60s;
  while (!kept() && clock_type::now() < end && !program.wait(0ms)) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(kept()) << "the file holds:\n" << log_text(home) << "\nthe program said:\n" << program.output();
  // SIGKILL can't be caught, so the program gets no chance to write out anything it still held.
  // What is read afterwards had already left the process.
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  const auto status = program.wait(10s);
  // Confirms that the kill ended it and not an earlier exit, which might have flushed the log on
  // its way out.
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_NE(log_text(home).find(started), std::string::npos);
}

}  // namespace
