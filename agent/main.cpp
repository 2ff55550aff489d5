// quorvella-pi-host: the agent host the program starts beside itself. It reads requests from
// standard input until "shutdown" or the end of input (the program has gone).
#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/host.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> read_input(quorvella_agent::Host& host, asio::posix::stream_descriptor in) {
  std::string pending;
  std::array<char, 1 << 16> chunk{};
  std::size_t scanned = 0;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = pending.find('\n', start + scanned);
      if (end == std::string::npos) {
        scanned = pending.size() - start;
        break;
      }
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) host.line(line);
      start = end + 1;
      scanned = 0;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) host.line(pending);
  host.end();
}

}  // namespace

int main() {
  // A write to a program that has gone fails instead of killing the host.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  quorvella_agent::Out out(STDOUT_FILENO);
  quorvella_agent::Host host(io.get_executor(), out, quorvella_agent::Settings::from_environment(),
                             [&io] { io.stop(); });
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::co_spawn(io, read_input(host, std::move(in)), asio::detached);
  io.run();
  return 0;
}
