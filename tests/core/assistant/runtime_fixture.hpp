#pragma once
// An assistant runtime on a real database whose agent host is the scripted fake host, with a
// film, its chats, a monotonic clock of the test's own and the page's events as JSON.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/hub/events.hpp"
#include "tests/core/assistant/host_fixture.hpp"

namespace quorvella_test {

namespace art = quorvella_core::assistant::runtime;

class RuntimeTest : public HostTest {
 public:
  RuntimeTest();
  ~RuntimeTest() override;

  // The runtime, its host running the fake host with `script` (the default answers "open" with
  // a session file and a null anchor).
  static std::string opens(const std::string& file = "s1", const std::string& anchor = "null");
  art::AssistantRuntime& runtime(const std::string& script = opens());

  std::string new_chat();
  // `session` of the chat, which must succeed.
  std::shared_ptr<art::Session> open(const std::string& chat);
  quorvella_core::Result<std::shared_ptr<art::Session>> try_open(const std::string& chat);
  // Journals a turn of the session's chat and starts it as a send does.
  std::string begin(art::Session& s);
  // One event line, as the host would write it, applied on this thread.
  void event(const art::Session& s, std::int64_t seq, boost::json::object fields);
  void line(std::uint64_t generation, const boost::json::object& line);
  boost::json::object envelope(const art::Session& s, std::int64_t seq) const;

  // The requests of `kind` the fake hosts read: their params beside "id" and "kind".
  std::vector<boost::json::object> asked(const std::string& kind) const;

  // The page's events since the last call, as JSON; and only their "type"s.
  std::vector<boost::json::object> page();
  static std::vector<std::string> types(const std::vector<boost::json::object>& events);
  // The chat's messages as "role: content" lines, and the turn's steps as "state title" lines.
  std::vector<std::string> said(const std::string& chat) const;
  std::vector<std::string> steps(const std::string& turn) const;
  std::string journal(const std::string& turn) const;

  // The runtime's tasks read the clock while the test moves it.
  void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

  Film f;
  std::string chat;
  quorvella_core::hub::Hub hub;
  std::optional<art::AssistantRuntime> ar;
  std::string current_turn;

 private:
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> rx_;
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
};

}  // namespace quorvella_test
