#pragma once
// The built agent host as a child with its three streams piped, its providers' bases on the fake
// provider and its limits scaled down; the lines it writes, read as the program reads them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_agent_test {

namespace json = boost::json;
using namespace std::chrono_literals;

extern const char* const pi_host;        // the built quorvella-pi-host
extern const char* const fake_provider;  // the built quorvella-fake-provider

class HostChild {
 public:
  // The agent host, or another program with its arguments.
  explicit HostChild(const std::vector<std::pair<std::string, std::string>>& env, const char* program = pi_host,
                     std::vector<std::string> args = {});
  ~HostChild();
  HostChild(const HostChild&) = delete;
  HostChild& operator=(const HostChild&) = delete;

  void send(const json::value& line);
  void send_raw(const std::string& bytes);
  // The next line of its standard output, within `limit`; none at the end or on time-out.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  void kill_hard();
  // Its exit status once it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void close_input();
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool out_ended_ = false;
  std::string err_;
  std::optional<int> status_;
};

// One provider as the host and the fake name it.
struct Api {
  std::string provider;  // "anthropic", "openai", "openrouter", "google"
  std::string model;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() = default;
  ~AgentTest() override;

  // Starts the host; `env` adds to (or replaces) the fixture's variables.
  void start(std::vector<std::pair<std::string, std::string>> env = {});
  // Sends a request and waits for its reply; other lines meanwhile are kept for `next_line`.
  json::object request(const std::string& kind, json::object params = {}, std::chrono::milliseconds limit = 10s);
  // The next line other than a reply already taken: kept ones first.
  std::optional<json::object> next_line(std::chrono::milliseconds limit = 10s);
  json::object open(const std::string& chat, const Api& api, const std::string& key = "provider-test-key",
                    json::object more = {});
  void execute(const std::string& chat, const std::string& turn, const std::string& text);

  // A turn's lines up to its "settled" event, film calls answered by `film` (an answer line's
  // "ok" and "value", or "error"); every line is checked to be an object.
  struct TurnLines {
    std::vector<json::object> events;  // of this turn, in order
    std::vector<json::object> films;   // the film calls
    std::vector<std::chrono::steady_clock::time_point> arrived;  // when each event came
    const json::object* settled() const;
    std::vector<std::string> of(const std::string& type) const;  // their "event" types, in order
    std::string text() const;  // the deltas joined
  };
  TurnLines run_turn(const std::string& chat, const std::string& turn,
                     const std::function<json::object(const json::object&)>& film = {},
                     std::chrono::milliseconds limit = 20s);

  quorvella_test::TempDir dir;
  quorvella_test::FakeProvider fake;
  std::unique_ptr<HostChild> host;
  std::deque<json::object> kept;
  std::uint64_t next_id = 1;
};

// A film call's answer with a text result.
json::object text_answer(const std::string& text);

}  // namespace quorvella_agent_test
