#include "app/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/fd.hpp"

namespace quorvella_app::platform {

namespace fs = std::filesystem;
using quorvella_base::Fd;
using quorvella_base::IoError;
using quorvella_core::Error;

namespace {

// A connection that sends nothing for this long is dropped, so it can't hold up the next copy.
constexpr int read_timeout_ms = 2000;
// Far more than a working folder and a command line.
constexpr std::size_t message_limit = 1 << 20;

Result<sockaddr_un> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = socket.native();
  if (s.size() >= sizeof(addr.sun_path)) return IoError::other("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return IoError::from_errno(errno, "reading the peer of the hand-over socket");
  }
  return cred.uid;
}

}  // namespace

// The fallback folder is made by us; anything already there must be a real folder of ours that
// no one else can enter, or another user could listen in our place.
Result<fs::path> private_folder(const fs::path& parent) {
  const fs::path folder = parent / fmt::format("quorvella-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return IoError::from_errno(errno, "creating " + folder.string());
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return IoError::from_errno(errno, "reading " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) {
    return Error::other(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

std::string handover_message(std::string_view folder, const std::vector<std::string>& args) {
  std::string m(folder);
  m.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) m.push_back('\0');
    m += args[i];
  }
  return m;
}

HandOver parse_handover(std::string_view message) {
  HandOver h;
  const std::size_t cut = message.find(std::string_view("\0\0", 2));
  if (cut == std::string_view::npos) {
    h.folder = message;
    return h;
  }
  h.folder = message.substr(0, cut);
  std::string_view rest = message.substr(cut + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    h.args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return h;
}

Result<fs::path> handover_socket(std::string_view app_id) {
  std::string name(app_id);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  name += "_si.sock";
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && fs::path(x).is_absolute()) {
    return fs::path(x) / name;
  }
  BOOST_OUTCOME_TRY(fs::path folder, private_folder("/tmp"));
  return folder / name;
}

Result<void> hand_over(const fs::path& socket, std::string_view message) {
  BOOST_OUTCOME_TRY(sockaddr_un addr, address_of(socket));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return IoError::from_errno(errno, "opening the hand-over socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return IoError::from_errno(errno, "connecting to " + socket.string());
  }
  BOOST_OUTCOME_TRY(uid_t uid, peer_uid(fd.get()));
  if (uid != ::getuid()) {
    return Error::other(fmt::format("the hand-over socket {} belongs to user {}", socket.string(), uid));
  }
  while (!message.empty()) {
    const ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "writing to the hand-over socket");
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  return quorvella_core::success();
}

struct Listener::State {
  fs::path socket;
  struct stat bound {};  // the file it made, so it removes only its own
  Callback callback;
  Fd listen_fd;
  Fd wake_read;
  Fd wake_write;
  std::thread thread;

  // Reads one connection to its end; false when it stalls, breaks or sends too much.
  static bool read_all(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, read_timeout_ms) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > message_limit) return false;
    }
  }

  void serve(int fd) {
    auto uid = peer_uid(fd);
    if (!uid) {
      spdlog::debug("hand-over: {}", uid.error());
      return;
    }
    if (uid.value() != ::getuid()) {
      spdlog::warn("hand-over from user {} refused", uid.value());
      return;
    }
    std::string message;
    if (!read_all(fd, message)) {
      spdlog::debug("hand-over: a connection broke off before its end");
      return;
    }
    try {
      callback(parse_handover(message));
    } catch (...) {
      spdlog::error("hand-over: the callback failed: {}", Error::from_exception());
    }
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        spdlog::debug("hand-over: {}", IoError::from_errno(errno, "waiting for copies").to_string());
        return;
      }
      if (p[1].revents != 0) return;
      Fd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() >= 0) serve(conn.get());
    }
  }
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
  const char byte = 0;
  if (::write(state_->wake_write.get(), &byte, 1) < 0) {
    // The pipe can't be full: one byte is ever written.
  }
  if (state_->thread.joinable()) state_->thread.join();
  struct stat now {};
  if (::lstat(state_->socket.c_str(), &now) == 0 && now.st_dev == state_->bound.st_dev &&
      now.st_ino == state_->bound.st_ino) {
    ::unlink(state_->socket.c_str());
  }
}

Result<std::unique_ptr<Listener>> Listener::listen(const fs::path& socket, Callback callback) {
  BOOST_OUTCOME_TRY(sockaddr_un addr, address_of(socket));
  auto state = std::make_shared<State>();
  state->socket = socket;
  state->callback = std::move(callback);
  state->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listen_fd.get() < 0) return IoError::from_errno(errno, "opening the hand-over socket");
  // Nobody else may connect even for the moment before the peer check.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(state->listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return IoError::from_errno(bind_errno, "listening on " + socket.string());
  if (::listen(state->listen_fd.get(), 8) != 0) return IoError::from_errno(errno, "listening on " + socket.string());
  if (::lstat(socket.c_str(), &state->bound) != 0) return IoError::from_errno(errno, "listening on " + socket.string());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return IoError::from_errno(errno, "making the hand-over wake pipe");
  state->wake_read = Fd(pipe_fds[0]);
  state->wake_write = Fd(pipe_fds[1]);
  state->thread = std::thread([s = state.get()] { s->run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Started start_single_instance(const fs::path& socket, std::string_view message, Listener::Callback callback,
                              bool take_over) {
  Started started;
  if (!take_over) {
    auto handed = hand_over(socket, message);
    if (handed) {
      started.handed_over = true;
      return started;
    }
    const quorvella_base::IoError* io = handed.error().io();
    if (io == nullptr || (io->os_code != ENOENT && io->os_code != ECONNREFUSED)) {
      spdlog::debug("hand-over: {}", handed.error());
      return started;
    }
  }
  // Nothing listens (a file left by a copy that ended without removing it), or the one that does
  // is quitting for this copy.
  ::unlink(socket.c_str());
  auto listener = Listener::listen(socket, std::move(callback));
  if (!listener) {
    spdlog::debug("hand-over: {}", listener.error());
    return started;
  }
  started.listener = std::move(listener).value();
  return started;
}

}  // namespace quorvella_app::platform
