#pragma once
// quorvella-server as ./run.sh starts it, a process of its own on a free port with its own CA and
// data folder: the program's children are forks of the test, which must hold none of the
// picture library's threads the server starts in its own process. It can be stopped as a person
// stops it (SIGTERM) or killed, and started again on the same port and folder.
// The test names the built server in CMake (`quorvella_paths(... server=...)`).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "core/account/cloud.hpp"
#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"

namespace quorvella_test {

class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& folder) : folder_(folder), port_(free_port()) { start(); }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts it (again) on its port and folder; whether it answers within 20 s.
  bool start() {
    stop();
    std::filesystem::create_directories(folder_);
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open((folder_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execl(paths::server, "quorvella-server", "--port", port.c_str(), "--folder", folder_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // It answers once it listens; its CA is written before.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    answers_ = false;
    while (!(answers_ = std::filesystem::exists(folder_ / "ca.pem") && connects()) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return answers_;
  }
  // Ends it with `signal` (SIGTERM: stopped; SIGKILL: as a crash ends it) and waits for its end.
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    answers_ = false;
  }

  bool answers() const { return answers_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(folder_ / "server.log"); }
  quorvella_core::account::BuiltIn service() const {
    const std::string port = std::to_string(port_);
    return {"https://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/authorize", "quorvella-local", folder_ / "ca.pem"};
  }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    ::close(fd);
    return ntohs(at.sin_port);
  }
  bool connects() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool answers_ = false;
};

}  // namespace quorvella_test
