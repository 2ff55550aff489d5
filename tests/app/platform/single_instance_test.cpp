// The hand-over socket between two copies: what reaches the callback, left-over sockets, and
// peers of another user.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "app/platform/relaunch.hpp"
#include "app/platform/single_instance.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace fs = std::filesystem;

// Collects what the listener hands over.
struct Received {
  std::mutex mutex;
  std::vector<platform::HandOver> got;
  std::promise<void> first;
  bool signalled = false;
  platform::Listener::Callback callback() {
    return [this](platform::HandOver h) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(h));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    };
  }
  bool wait() { return first.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready; }
};

TEST(HandOver, TheFolderTheZeroBytesAndTheArgumentsReachTheCallback) {
  quorvella_test::TempDir dir;
  const fs::path socket = dir / "q_si.sock";
  Received received;
  auto first = platform::start_single_instance(socket, platform::handover_message("/home/a", {}), received.callback());
  ASSERT_FALSE(first.handed_over);
  ASSERT_TRUE(first.listener);
  const std::string message = platform::handover_message("/home/zoë/films", {"--open", "", "a b"});
  EXPECT_EQ(message, std::string("/home/zoë/films\0\0--open\0\0a b", 29));
  auto second = platform::start_single_instance(socket, message, [](platform::HandOver) {});
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.listener);
  ASSERT_TRUE(received.wait());
  ASSERT_TRUE(platform::hand_over(socket, std::string(2, '\0')));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(received.mutex);
      if (received.got.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.got.size(), 2u);
  EXPECT_EQ(received.got[0].folder, "/home/zoë/films");
  EXPECT_EQ(received.got[0].args, (std::vector<std::string>{"--open", "", "a b"}));
  EXPECT_EQ(received.got[1].folder, "");
  EXPECT_TRUE(received.got[1].args.empty());
}

TEST(HandOver, ALeftOverSocketIsReplacedAndRemovedAtTheEnd) {
  quorvella_test::TempDir dir;
  const fs::path socket = dir / "q_si.sock";
  {
    // A copy that ended without cleaning up: the file stays, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket));
  Received received;
  {
    auto started = platform::start_single_instance(socket, std::string(2, '\0'), received.callback());
    EXPECT_FALSE(started.handed_over);
    ASSERT_TRUE(started.listener);
    ASSERT_TRUE(platform::hand_over(socket, std::string(2, '\0')));
    EXPECT_TRUE(received.wait());
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only this user may connect";
  }
  EXPECT_FALSE(fs::exists(socket));
}

TEST(HandOver, ACopyOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  quorvella_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path socket = dir / "q_si.sock";
  Received received;
  quorvella_test::LogCapture log;
  auto started = platform::start_single_instance(socket, std::string(2, '\0'), received.callback());
  ASSERT_TRUE(started.listener);
  // The socket itself is 0700, so open it up as another user's client would find it in a
  // shared folder; the peer check must still refuse.
  ::chmod(socket.c_str(), 0777);
  // The child of a process with threads may only make plain system calls: another thread can
  // hold the allocator's or the log's lock at the fork, so everything it needs is made here.
  const std::string message = platform::handover_message("/x", {"a"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket.native().size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) >= 0;
    ::close(fd);
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "the other user could not reach the socket";
  // The child may get its bytes out before the refusal; what matters is the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(received.mutex);
  EXPECT_TRUE(received.got.empty());
  EXPECT_EQ(log.count("hand-over from user 65534 refused"), 1);
}

TEST(HandOver, TheSocketLivesInTheRuntimeFolderElseInAPrivateOne) {
  quorvella_test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(platform::handover_socket("io.quorvella-desk.app").value(), dir / "io_quorvella_desk_app_si.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::handover_socket("io.q").value().filename(), "io_q_si.sock");

  const fs::path mine = platform::private_folder(dir.path()).value();
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(platform::private_folder(dir.path()));
  // Opened up by someone, or not a folder at all: not ours to listen in.
  ::chmod(mine.c_str(), 0755);
  EXPECT_FALSE(platform::private_folder(dir.path()));
  fs::remove(mine);
  fs::create_symlink(dir.path(), mine);
  EXPECT_FALSE(platform::private_folder(dir.path()));
}

TEST(Relaunch, SaysWhetherTheChildStarted) {
  EXPECT_TRUE(platform::spawn("/bin/true", {"--relaunched"}));
  auto missing = platform::spawn("/nonexistent/quorvella", {"--relaunched"});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io(), nullptr);
  EXPECT_EQ(missing.error().io()->os_code, ENOENT);
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace
