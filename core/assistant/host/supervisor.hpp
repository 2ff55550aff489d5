#pragma once
// The agent host supervisor: starts the host lazily on the first request, greets it, numbers
// every started process with a generation, writes requests and matches their replies by id,
// bounds every request with a time-out and stops a process by generation or outright. It also
// keeps the chats' tool scopes, the film calls in flight per chat and the host's event channel.
// Include this only where coroutines are written; it brings in Asio.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>

#include "base/errors.hpp"
#include "base/fd.hpp"
#include "core/assistant/host/events.hpp"
#include "core/assistant/host/host.hpp"
#include "core/assistant/host/protocol.hpp"
#include "core/film/film.hpp"
#include "core/hub/broadcast.hpp"
#include "core/locks/locked.hpp"
#include "core/runtime/async_lock.hpp"
#include "core/runtime/notice.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::assistant::host {

// The variables of provider keys the child never sees, in the order they are removed.
inline constexpr std::string_view unset_variables[] = {
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY",       "GEMINI_API_KEY", "GOOGLE_API_KEY",
    "OPENROUTER_API_KEY", "AZURE_OPENAI_API_KEY", "PI_API_KEY"};

// What writing a line to the host's input came to.
struct WriteTimedOut {};
using Written = std::variant<std::monostate, quorvella_base::IoError, WriteTimedOut>;

// The lines waiting for the host's input, in order. Whoever finds no writer becomes it and writes
// all that wait in one go, so requests in flight cost a write a batch instead of a write and a
// hand-over a line.
class Outbox {
 public:
  // A request's line, whose failure to be written is its reply; or another line, told how its
  // writing ended.
  struct Queued {
    OutLine line;
    quorvella_core::runtime::Deadline deadline;
    std::string request;  // the request's id; empty for another line
    std::optional<quorvella_core::runtime::OneShotSender<Written>> done;
  };
  // True when the caller is now the writer.
  bool add(Queued q);
  // The writer's next batch; lines whose time ran out while they waited are left out (a request's
  // own wait ends at the same time). False, with no writer any more, when none waits.
  bool next(std::vector<Queued>& batch);

 private:
  std::mutex mutex_;
  std::vector<Queued> lines_;
  bool writing_ = false;
};

// One running agent host child.
class Process {
 public:
  Process(std::uint64_t generation, std::uint32_t pid, boost::asio::posix::stream_descriptor in,
          std::shared_ptr<quorvella_base::Fd> pidfd);
  // The last holder letting go kills the child, if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::uint64_t generation() const { return generation_; }
  std::uint32_t pid() const { return pid_; }
  // Fires the kill once; false when it had been fired before.
  bool kill();

 private:
  friend class Supervisor;
  const std::uint64_t generation_;
  const std::uint32_t pid_;
  Outbox outbox_;
  boost::asio::posix::stream_descriptor stdin_;  // written only by the outbox's writer
  locks::Locked<std::shared_ptr<quorvella_base::Fd>> kill_;  // the process descriptor until fired
};

// A request waiting for its reply.
struct Pending {
  std::uint64_t generation = 0;
  quorvella_core::runtime::OneShotSender<Result<boost::json::value>> reply;
};

// A chat's tool scope.
struct Scope {
  std::string token;
  std::optional<std::string> turn;  // the turn whose film calls are accepted
  std::uint64_t generation = 0;     // 0 until bound
};

class Supervisor final : public Host {
 public:
  struct Timeouts {
    std::chrono::milliseconds hello{5000};
    std::chrono::milliseconds request{30000};
  };

  // Starts nothing.
  Supervisor(std::filesystem::path executable, std::shared_ptr<film::Film> film, Timeouts timeouts,
             quorvella_core::runtime::Runtime& rt);

  // The given path; else "quorvella-pi-host" beside the program's own executable; else the bare
  // name, looked up on the search path.
  static std::filesystem::path executable(const std::optional<std::filesystem::path>& given);

  boost::asio::awaitable<Result<boost::json::value>> request(std::string kind, boost::json::value params) override;
  boost::asio::awaitable<Result<boost::json::value>> request_on(std::shared_ptr<Process> process, std::string kind,
                                                               boost::json::value params,
                                                               std::chrono::milliseconds timeout);
  // The live process, started and greeted when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<Process>>> process();
  // One line, written whole and never inside another.
  boost::asio::awaitable<Result<void>> send(std::shared_ptr<Process> process, boost::json::value message);
  boost::asio::awaitable<Result<void>> send_line(std::shared_ptr<Process> process, std::string line);

  // Kills the live process only when it is of `generation`, and waits for it.
  boost::asio::awaitable<void> terminate_generation(std::uint64_t generation);
  boost::asio::awaitable<void> terminate();
  // Fires the process's kill and waits at most 3 s for its exit to be handled.
  boost::asio::awaitable<void> terminate_process(std::shared_ptr<Process> process);
  boost::asio::awaitable<std::optional<std::uint64_t>> current_generation();
  // The polite stop on quitting: "shutdown" to a live process, then the kill.
  boost::asio::awaitable<void> shutdown();

  // The host's events from now on.
  hub::Receiver<HostEvent> subscribe() const;

  // Tool scopes.
  // An error while no token can be made.
  Result<void> register_chat(std::string_view project, std::string_view chat);
  void unregister(std::string_view chat) override;
  Result<void> begin_turn(std::string_view chat, std::string_view turn, bool retry, std::optional<std::string> focus);
  void end_turn(std::string_view chat, std::string_view turn);
  void bind_generation(std::string_view chat, std::uint64_t generation);
  bool tool_running(std::string_view chat) const;
  boost::asio::awaitable<Result<void>> wait_for_tools(std::string chat, std::chrono::milliseconds limit) override;
  // A copy of the chat's scope.
  std::optional<Scope> scope(std::string_view chat) const;

  // The chat's film calls between their line and their answer.
  std::uint64_t calls_in_flight(std::string_view chat) const;
  // A film call line of `process`: counted for its chat and answered by a task of its own.
  void film_call(std::shared_ptr<Process> process, boost::json::object line);

  struct State;

 private:
  // Puts a line in the process's outbox; the caller that finds no writer writes, after the lines
  // of the tasks already due have joined it.
  boost::asio::awaitable<void> queue(std::shared_ptr<Process> process, Outbox::Queued line);
  // Queues a line that is no request and waits, until `deadline`, for it to be written.
  boost::asio::awaitable<Written> write_whole(std::shared_ptr<Process> process, std::string line,
                                              quorvella_core::runtime::Deadline deadline);
  explicit Supervisor(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The three tasks of one process.
  static boost::asio::awaitable<void> read_stdout(Supervisor host, std::shared_ptr<Process> process,
                                                  boost::asio::posix::stream_descriptor out);
  static boost::asio::awaitable<void> log_stderr(boost::asio::posix::stream_descriptor err);
  static boost::asio::awaitable<void> wait_child(quorvella_core::runtime::BlockingPool& pool, pid_t pid,
                                                 boost::asio::posix::stream_descriptor pidfd);
  boost::asio::awaitable<void> exit_path(std::shared_ptr<Process> process);
  void route(const std::shared_ptr<Process>& process, Line line);

  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::assistant::host
