#pragma once
// The agent host's side of the line protocol: requests in, replies, events and film calls out.
// Every request and every turn is a task of its own on one thread; each line out is written
// whole with one write. Logs go to standard error and never hold a key or a body.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

namespace quorvella_agent {

struct Settings {
  std::chrono::milliseconds idle{90000};       // a stream silent this long ends its turn
  std::chrono::milliseconds heartbeat{30000};  // the most often a stream showing nothing says so
  std::int64_t context_limit = 0;              // set: replaces every model's context size
  // From QUORVELLA_AGENT_IDLE_MS, QUORVELLA_AGENT_HEARTBEAT_MS and
  // QUORVELLA_AGENT_CONTEXT_TOKENS, so tests can scale them.
  static Settings from_environment();
};

// Standard output: one JSON value a line.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  // False when the reader has gone.
  bool line(const boost::json::value& v);

 private:
  int fd_;
};

class Host {
 public:
  // `stop` is called once the host should end ("shutdown", or the end of its input).
  Host(boost::asio::any_io_executor ex, Out& out, Settings settings, std::function<void()> stop);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One line of standard input.
  void line(std::string_view text);
  // Standard input has ended: the program is gone.
  void end();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_agent
