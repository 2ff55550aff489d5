/*
 * Starts a host child process on demand, exchanges JSON lines with it over its pipes and matches
 * replies to requests by id. A call runs from request() through process(), which spawns and greets
 * a child if there is none, to request_on(), which registers a pending reply and queues the line.
 * Whichever task finds the outbox idle writes for the others too. Copies of a Supervisor share one
 * State: slot_lock guards the slot and stays held through a whole start, while the maps carry
 * their own locks. Film calls coming from the host run as separate tasks, checked against the
 * chat's current turn.
 */
#include "core/assistant/host/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/assistant/host/child.hpp"
#include "core/assistant/host/protocol.hpp"
#include "core/assistant/host/state.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::host {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvella_core::runtime::AsyncLock;
using quorvella_core::runtime::Deadline;

// Bounds how long terminate_process waits for the reader's exit path to empty the slot after the
// kill.
constexpr auto exit_wait = 3s;
// Upper bound on the wait for the "shutdown" answer; a shorter request time-out wins over it.
constexpr auto shutdown_wait = 300ms;

using TimedOut = WriteTimedOut;
using Queued = Outbox::Queued;

// System errors keep their errno, so callers can still tell EPIPE from others. Asio's own
// categories have numbers that are not errno values, so of those only the text is kept.
quorvella_base::IoError write_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return quorvella_base::IoError::from_errno(ec.value(), "agent host input");
  return quorvella_base::IoError::other("agent host input: " + ec.message());
}

// Clamps before the cast because the duration's count is signed: the largest uint64 value would
// otherwise turn into -1 ms, a deadline already past.
std::chrono::milliseconds ms_of(std::uint64_t ms) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > top ? top : ms));
}

bool protocol_one(const Result<boost::json::value>& greeting) {
  if (!greeting) return false;
  const boost::json::object* o = greeting.value().if_object();
  const boost::json::value* p = o ? o->if_contains("protocol") : nullptr;
  if (!p) return false;
  return (p->is_int64() && p->get_int64() == 1) || (p->is_uint64() && p->get_uint64() == 1);
}

}  // namespace

Process::Process(std::uint64_t generation, std::uint32_t pid, asio::posix::stream_descriptor in,
                 std::shared_ptr<quorvella_base::Fd> pidfd)
    : generation_(generation), pid_(pid), stdin_(std::move(in)), kill_(std::move(pidfd)) {
  // Writes that would wait answer so instead, and only then is the write awaited.
  boost::system::error_code ec;
  // The error is dropped here on purpose of the later check: the writers ask stdin_.non_blocking()
  // and take the slower asynchronous path if the mode was not set.
  stdin_.non_blocking(true, ec);
}

// Dropping the last reference ends the child, so a task that must keep the host running has to
// hold the shared pointer. After an explicit kill() this does nothing more.
Process::~Process() { kill(); }

// The descriptor is moved out under the lock, which leaves null behind, so of several callers
// exactly one signals the child and gets true. Later calls return false, which means "already
// done" and not that the child lives on.
bool Process::kill() {
  std::shared_ptr<quorvella_base::Fd> pidfd = std::move(*kill_.locked());
  if (!pidfd) return false;
  kill_child(pidfd->get());
  return true;
}

// No child is started here; the first process() call does that.
Supervisor::Supervisor(std::filesystem::path executable, std::shared_ptr<film::Film> film, Timeouts timeouts,
                       quorvella_core::runtime::Runtime& rt)
    : s_(std::make_shared<State>()) {
  // A write to a host that has gone fails with EPIPE instead of ending the program.
  static std::once_flag pipe_signal;
  std::call_once(pipe_signal, [] { ::signal(SIGPIPE, SIG_IGN); });
  s_->executable = std::move(executable);
  s_->film = std::move(film);
  s_->timeouts = timeouts;
  // Only the address is kept, so the runtime must outlive every copy of this Supervisor and the
  // tasks they spawn.
  s_->rt = &rt;
}

// A non-empty path given by the caller wins. Otherwise the host is looked for beside the running
// program: for /opt/app/bin/main the result is /opt/app/bin/quorvella-pi-host. If the link can't
// be read, the bare name is returned rather than an error.
std::filesystem::path Supervisor::executable(const std::optional<std::filesystem::path>& given) {
  constexpr const char* name = "quorvella-pi-host";
  if (given && !given->empty()) return *given;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return name;
  return self.parent_path() / name;
}

hub::Receiver<HostEvent> Supervisor::subscribe() const { return s_->events.subscribe(); }

// Returns the live host or starts one. The lock is held across both the spawn and the greeting, so
// concurrent callers wait for the one start instead of making a second child.
asio::awaitable<Result<std::shared_ptr<Process>>> Supervisor::process() {
  // The quick way for a host that has greeted; it avoids slot_lock, so ordinary requests don't
  // queue behind a holder of it.
  if (std::shared_ptr<Process> live = *s_->greeted.locked()) co_return live;
  co_await s_->slot_lock.lock();
  AsyncLock::Holding holding(s_->slot_lock);
  // A slot seen under the lock has passed its greeting, since a start that fails empties the slot
  // before it lets the lock go.
  if (s_->slot) co_return s_->slot;

  // Only a pointer captured.
  const std::filesystem::path* exe = &s_->executable;
  auto job = [exe] { return spawn_child(*exe, unset_variables); };
  // Spawning runs on the blocking pool so that the executor's threads stay free for other
  // coroutines meanwhile.
  Result<Child> spawned = co_await quorvella_core::runtime::spawn_blocking(s_->rt->blocking(), job);
  if (!spawned) {
    co_return Error::other(fmt::format("Couldn't start the bundled assistant ({})", *spawned.error().text()));
  }
  Child child = std::move(spawned).value();
  const asio::any_io_executor ex = s_->rt->executor();
  // Generations start at 1 and are not reused, so late work for one process can be told from work
  // for its successor. The 0 in a fresh scope matches no process.
  const std::uint64_t generation = s_->next_generation.fetch_add(1);
  auto pidfd = std::make_shared<quorvella_base::Fd>(std::move(child.pidfd));
  // release() hands each raw descriptor to the stream object, which closes it from then on; using
  // the Child's end afterwards would mean two owners.
  auto process = std::make_shared<Process>(generation, static_cast<std::uint32_t>(child.pid),
                                           asio::posix::stream_descriptor(ex, child.in.release()), pidfd);
  s_->slot = process;
  // The reader must run before the greeting is sent, because it is what delivers the reply. It
  // gets its own copy of the Supervisor and of the process pointer, which keeps the shared state
  // alive until the exit path is done.
  asio::co_spawn(ex, sync::scope(sync::assistant, read_stdout(*this, process, asio::posix::stream_descriptor(ex, child.out.release()))),
                 asio::detached);
  asio::co_spawn(ex, sync::scope(sync::assistant, log_stderr(asio::posix::stream_descriptor(ex, child.err.release()))),
                 asio::detached);
  asio::co_spawn(ex, sync::scope(sync::assistant, wait_child(s_->rt->blocking(), child.pid, asio::posix::stream_descriptor(ex, child.watch.release()))),
                 asio::detached);

  // Calls request_on directly: request() would come back into process() and wait for the lock held
  // here.
  Result<boost::json::value> greeting =
      co_await request_on(process, "hello", boost::json::object{}, s_->timeouts.hello);
  // Published only after the protocol check, so the quick way above can't hand out a process that
  // has not been accepted.
  if (protocol_one(greeting)) {
    *s_->greeted.locked() = process;
    co_return process;
  }
  // The slot is emptied before the kill, so the exit path of this process finds that it is no
  // longer the current one and returns early. A failed start therefore sends no Exited event.
  s_->slot.reset();
  process->kill();
  if (!greeting) co_return std::move(greeting).error();
  co_return Error::other("The bundled assistant uses an incompatible protocol");
}

// Starts the host if needed, then runs one request on it. The hello and shutdown messages bypass
// this method, so neither the start nor the kill on a time-out applies to them.
asio::awaitable<Result<boost::json::value>> Supervisor::request(std::string kind, boost::json::value params) {
  Result<std::shared_ptr<Process>> process = co_await this->process();
  if (!process) co_return std::move(process).error();
  std::shared_ptr<Process> p = std::move(process).value();
  // The limit is read out of params here, before they are moved into the request below.
  const std::chrono::milliseconds timeout =
      kind == "oneoff" ? ms_of(oneoff_limit_ms(params)) : s_->timeouts.request;
  Result<boost::json::value> r = co_await request_on(p, kind, std::move(params), timeout);
  // A host that misses a deadline is ended as a whole. Its other pending requests then fail
  // through the exit path, and the next request starts a fresh process. The generation, not the
  // slot, names the target, so a successor is left alone.
  if (!r && r.error().is(Error::Kind::AgentCommandTimeout)) co_await terminate_generation(p->generation());
  co_return r;
}

// True means that the caller has become the writer and must keep calling next() until it returns
// false. If it stopped early, writing_ would stay set and later lines would wait with nobody to
// write them.
bool Outbox::add(Queued q) {
  std::lock_guard g(mutex_);
  lines_.push_back(std::move(q));
  return !std::exchange(writing_, true);
}

// Hands the writer all waiting lines that are still in time, in the order they were added. False
// ends the caller's turn as writer.
bool Outbox::next(std::vector<Queued>& batch) {
  for (;;) {
    batch.clear();
    {
      std::lock_guard g(mutex_);
      if (lines_.empty()) {
        // Cleared under the same lock that saw the list empty. An add() just before is found by
        // this look, and one just after gets true and writes for itself, so no line is stranded
        // between them.
        writing_ = false;
        return false;
      }
      batch.swap(lines_);
    }
    const auto now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].deadline <= now) {
        // A line with no done sender belongs to a request, whose own wait runs to the same
        // deadline and reports the time-out, so dropping the line is enough.
        if (batch[i].done) batch[i].done->send(TimedOut{});
        continue;
      }
      // Closes the gaps while keeping the order: of A (expired), B, C, the last two move to places
      // 0 and 1, kept ends at 2 and the tail is erased. The test avoids moving an element onto
      // itself.
      if (kept != i) batch[kept] = std::move(batch[i]);
      ++kept;
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
    if (!batch.empty()) return true;
  }
}

namespace {

// What a batch's bytes are written in: about what the pipe holds, so a long line is serialised
// while the host reads what came before, into the one buffer.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// A batch being written: its lines' bytes a piece at a time.
struct Writing {
  std::vector<Queued> batch;
  std::size_t line = 0;  // the first line not all in pieces yet
  std::string piece;
  std::size_t at = 0;  // how much of `piece` is written

  // The next piece, once all of the last is written; false when the batch is all written.
  bool refill() {
    piece.clear();
    at = 0;
    // The line index advances only when a line has been taken whole. A line of 2.5 MiB is thus
    // spread over three pieces, and short lines after it share the third.
    while (line < batch.size() && piece.size() < piece_bytes) {
      if (batch[line].line.take(piece, piece_bytes - piece.size())) ++line;
    }
    return !piece.empty();
  }
};

// Writes what the pipe has room for now; false when it is full (`ec` clear) or failed.
bool write_now(asio::posix::stream_descriptor& in, Writing& w, boost::system::error_code& ec) {
  // Progress is kept in `w`, so after a full pipe the next call goes on at the exact byte where
  // this one stopped.
  for (;;) {
    if (w.at == w.piece.size() && !w.refill()) return true;
    const std::size_t n = in.write_some(asio::buffer(w.piece.data() + w.at, w.piece.size() - w.at), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Cleared because a full pipe is no failure; callers tell the two false results apart by
      // `ec` alone.
      ec = {};
      return false;
    }
    if (ec) return false;
    w.at += n;
  }
}

// The rest of the batch: each time the pipe has room again, as much as fits.
asio::awaitable<boost::system::error_code> write_rest(asio::posix::stream_descriptor& in, Writing& w) {
  boost::system::error_code ec;
  // Without non-blocking mode write_some could hold up the thread, so each piece goes through
  // async_write, which returns when the piece is all written or has failed.
  if (!in.non_blocking()) {
    while (w.at < w.piece.size() || w.refill()) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await asio::async_write(in, asio::buffer(w.piece.data() + w.at, w.piece.size() - w.at),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      w.at = w.piece.size();
    }
    co_return ec;
  }
  while (!write_now(in, w, ec)) {
    if (ec) co_return ec;
    auto [waited] =
        co_await in.async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
  }
  co_return ec;
}

using PendingMap = locks::Locked<std::unordered_map<std::string, Pending>>;

// A batch written, or not: a request whose line failed has that for its reply.
void finish(PendingMap& pending, std::vector<Queued>& batch, const boost::system::error_code& ec) {
  // One result stands for the whole batch, so after an error every line in it is reported as
  // failed, including those whose bytes had already gone out.
  const Written written = ec ? Written(write_error(ec)) : Written(std::monostate{});
  for (Queued& q : batch) {
    if (q.done) {
      q.done->send(written);
    } else if (ec) {
      // The entry is taken out under the lock and answered outside it. If it is gone, the request
      // has already been answered or given up, and nothing is sent.
      std::optional<Pending> failed;
      {
        auto map = pending.locked();
        if (auto it = map->find(q.request); it != map->end()) {
          failed.emplace(std::move(it->second));
          map->erase(it);
        }
      }
      if (failed) failed->reply.send(Error(std::get<quorvella_base::IoError>(written)));
    }
  }
}

// Writes the batches waiting while the pipe takes them at once; true, with the one it can't take
// whole in `w`, when the caller is still the writer.
bool write_ready(PendingMap& pending, Outbox& outbox, asio::posix::stream_descriptor& in, Writing& w) {
  while (outbox.next(w.batch)) {
    w.line = 0;
    w.piece.clear();
    w.at = 0;
    // Leaves the untouched batch to write_rest, which has the path for a descriptor in this mode.
    if (!in.non_blocking()) return true;
    boost::system::error_code ec;
    if (!write_now(in, w, ec) && !ec) return true;
    finish(pending, w.batch, ec);
  }
  return false;
}

}  // namespace

// Returning does not mean that the line was written, only that someone is responsible for it. The
// outcome comes through the line's done sender or its pending reply.
asio::awaitable<void> Supervisor::queue(std::shared_ptr<Process> process, Outbox::Queued line) {
  // Another task is the writer and will find this line on its next look at the outbox.
  if (!process->outbox_.add(std::move(line))) co_return;
  // The lines of the tasks already due join this one's batch.
  co_await asio::defer(asio::use_awaitable);
  Writing stuck;
  if (!write_ready(s_->pending, process->outbox_, process->stdin_, stuck)) co_return;
  // A full pipe is waited on by a task of its own, so no caller waits past its own deadline. The
  // two held keep the outbox, the pipe and the pending replies alive.
  auto rest = [](std::shared_ptr<State> s, std::shared_ptr<Process> p, Writing stuck) -> asio::awaitable<void> {
    do {
      // Finishes the batch that got stuck, then goes on as the writer with whatever was added
      // meanwhile, until the outbox is empty or the pipe is full again.
      finish(s->pending, stuck.batch, co_await write_rest(p->stdin_, stuck));
    } while (write_ready(s->pending, p->outbox_, p->stdin_, stuck));
  };
  asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, rest(s_, std::move(process), std::move(stuck))),
                 asio::detached);
}

// Queues a line that has no reply of its own and waits for the result of writing it. The deadline
// is applied twice: the outbox drops the line if it is still unsent by then, and the wait here
// ends even when the writer is stuck in the middle of a batch.
asio::awaitable<Written> Supervisor::write_whole(std::shared_ptr<Process> process, std::string line,
                                                 Deadline deadline) {
  auto [tx, rx] = quorvella_core::runtime::oneshot<Written>();
  Queued queued{OutLine(std::move(line)), deadline, {}, std::move(tx)};
  co_await queue(std::move(process), std::move(queued));
  quorvella_core::runtime::OneShotResult<Written> written = co_await rx.wait(deadline);
  if (written.end == quorvella_core::runtime::OneShotEnd::timed_out) co_return TimedOut{};
  if (written.end == quorvella_core::runtime::OneShotEnd::closed) {
    co_return quorvella_base::IoError::other("agent host input closed");
  }
  co_return std::move(*written.value);
}

// Sends one request to a given process and waits for its reply, whichever process is in the slot
// by now.
asio::awaitable<Result<boost::json::value>> Supervisor::request_on(std::shared_ptr<Process> process, std::string kind,
                                                                  boost::json::value params,
                                                                  std::chrono::milliseconds timeout) {
  const std::string id = std::to_string(s_->next_id.fetch_add(1));
  auto [tx, rx] = quorvella_core::runtime::oneshot<Result<boost::json::value>>();
  // Registered before the line is queued, since a quick reply would otherwise find no entry and be
  // dropped. The generation lets the exit path fail exactly the requests of the process that
  // ended.
  s_->pending.locked()->insert_or_assign(id, Pending{process->generation(), std::move(tx)});
  OutLine line = OutLine::request(id, kind, std::move(params));
  const Deadline deadline = quorvella_core::runtime::deadline_after(timeout);
  auto forget = [&] { s_->pending.locked()->erase(id); };

  // A line that can't be written answers the request with why; one still waiting at the deadline
  // is a time-out like a late reply.
  Queued queued{std::move(line), deadline, id, std::nullopt};  // named: see write_whole
  co_await queue(process, std::move(queued));
  quorvella_core::runtime::OneShotResult<Result<boost::json::value>> reply = co_await rx.wait(deadline);
  if (reply.end == quorvella_core::runtime::OneShotEnd::timed_out) {
    // Once the entry is gone, a reply that still arrives matches nothing and is ignored.
    forget();
    co_return Error::agent_command_timeout(kind);
  }
  if (reply.end == quorvella_core::runtime::OneShotEnd::closed) {
    forget();
    co_return Error::other("Agent IPC closed");
  }
  // No forget() is needed here: whoever sends the value, be it the reader, the exit path or a
  // failed write, removes the entry first.
  Result<boost::json::value> outcome = std::move(*reply.value);
  if (!outcome) co_return outcome;
  if (kind == "open") {
    if (boost::json::object* o = outcome.value().if_object()) o->insert_or_assign("hostGeneration", process->generation());
  }
  co_return outcome;
}

// Success means that the bytes went into the pipe, not that the host has read or acted on them.
asio::awaitable<Result<void>> Supervisor::send_line(std::shared_ptr<Process> process, std::string line) {
  Written written = co_await write_whole(std::move(process), std::move(line), quorvella_core::runtime::no_deadline);
  if (auto* failed = std::get_if<quorvella_base::IoError>(&written)) co_return Error(std::move(*failed));
  co_return success();
}

asio::awaitable<Result<void>> Supervisor::send(std::shared_ptr<Process> process, boost::json::value message) {
  std::string line = quorvella_base::json::sorted(message);
  // The newline ends the message for the host's line-by-line reading.
  line += '\n';
  co_return co_await send_line(std::move(process), std::move(line));
}

// Does nothing if that generation is no longer in the slot. The lock is let go before
// terminate_process, which takes it again, as does the exit path it waits for.
asio::awaitable<void> Supervisor::terminate_generation(std::uint64_t generation) {
  std::shared_ptr<Process> live;
  {
    co_await s_->slot_lock.lock();
    AsyncLock::Holding holding(s_->slot_lock);
    if (s_->slot && s_->slot->generation() == generation) live = s_->slot;
  }
  if (live) co_await terminate_process(std::move(live));
}

asio::awaitable<void> Supervisor::terminate() {
  std::shared_ptr<Process> live;
  {
    co_await s_->slot_lock.lock();
    AsyncLock::Holding holding(s_->slot_lock);
    live = s_->slot;
  }
  if (live) co_await terminate_process(std::move(live));
}

// Kills, then waits until the exit path has emptied the slot, so that a following process() call
// starts anew. After exit_wait it returns anyway, and the slot may then still be taken.
asio::awaitable<void> Supervisor::terminate_process(std::shared_ptr<Process> process) {
  process->kill();
  const Deadline deadline = quorvella_core::runtime::deadline_after(exit_wait);
  for (;;) {
    // Armed before the slot is looked at, so an exit between the look and the wait still wakes
    // this task.
    quorvella_core::runtime::Notice::Armed armed = s_->exit_notice.arm();
    bool still = false;
    {
      co_await s_->slot_lock.lock();
      AsyncLock::Holding holding(s_->slot_lock);
      still = s_->slot == process;
    }
    if (!still) co_return;
    if (!co_await armed.wait(deadline)) co_return;
  }
}

// Waits while a start is in progress, because the start holds the lock.
asio::awaitable<std::optional<std::uint64_t>> Supervisor::current_generation() {
  co_await s_->slot_lock.lock();
  AsyncLock::Holding holding(s_->slot_lock);
  if (!s_->slot) co_return std::nullopt;
  co_return s_->slot->generation();
}

// Asks first and kills afterwards in any case, so a host that doesn't answer delays the end only
// briefly. With no process running it returns without starting one.
asio::awaitable<void> Supervisor::shutdown() {
  std::shared_ptr<Process> live;
  {
    co_await s_->slot_lock.lock();
    AsyncLock::Holding holding(s_->slot_lock);
    live = s_->slot;
  }
  if (!live) co_return;
  // To the process seen, never to one started meanwhile; its answer is not looked at.
  (void)co_await request_on(live, "shutdown", boost::json::object{}, std::min<std::chrono::milliseconds>(shutdown_wait, s_->timeouts.request));
  co_await terminate();
}

// Tool scopes.

Result<void> Supervisor::register_chat(std::string_view project, std::string_view chat) {
  // Registering a chat again replaces its scope, and the old token is revoked first. If the new
  // registration then fails, the chat is left with no scope at all.
  auto scopes = s_->scopes.locked();
  if (auto it = scopes->find(std::string(chat)); it != scopes->end()) {
    s_->film->revoke(it->second.token);
    scopes->erase(it);
  }
  BOOST_OUTCOME_TRY(auto token, s_->film->register_token(project, chat));
  (*scopes)[std::string(chat)] = Scope{std::move(token), std::nullopt, 0};
  return success();
}

void Supervisor::unregister(std::string_view chat) {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  if (it == scopes->end()) return;
  s_->film->revoke(it->second.token);
  scopes->erase(it);
}

// A chat must be registered first, otherwise the turn is rejected. The turn stored here is what
// film_call compares each incoming call with.
Result<void> Supervisor::begin_turn(std::string_view chat, std::string_view turn, bool retry,
                                    std::optional<std::string> focus) {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  if (it == scopes->end()) return Error::rejected("Agent chat scope expired");
  it->second.turn = std::string(turn);
  s_->film->begin_turn_with_id(it->second.token, turn, retry, std::move(focus));
  return success();
}

void Supervisor::end_turn(std::string_view chat, std::string_view turn) {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  // Only the turn that is current can be ended: if t2 has begun, a late end for t1 leaves t2 in
  // place.
  if (it != scopes->end() && it->second.turn == turn) it->second.turn.reset();
}

// Ties the scope to a process, so that the exit path revokes its token when that process ends. An
// unknown chat is ignored.
void Supervisor::bind_generation(std::string_view chat, std::uint64_t generation) {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  if (it != scopes->end()) it->second.generation = generation;
}

bool Supervisor::tool_running(std::string_view chat) const {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  return it != scopes->end() && s_->film->tool_running(it->second.token);
}

std::optional<Scope> Supervisor::scope(std::string_view chat) const {
  auto scopes = s_->scopes.locked();
  auto it = scopes->find(std::string(chat));
  if (it == scopes->end()) return std::nullopt;
  // A copy, since the reference would not be protected once the lock is released.
  return it->second;
}

// Waits until no film call of the chat is in flight, or rejects with a message for the user once
// the limit has passed.
asio::awaitable<Result<void>> Supervisor::wait_for_tools(std::string chat, std::chrono::milliseconds limit) {
  const Deadline deadline = quorvella_core::runtime::deadline_after(limit);
  for (;;) {
    // Armed before the count is read, so a call that finishes in between is not missed. The notice
    // is shared by all chats, hence the new look at this chat's count after each wake-up.
    quorvella_core::runtime::Notice::Armed armed = s_->tool_notice.arm();
    {
      auto counts = s_->tool_counts.locked();
      auto it = counts->find(chat);
      if (it == counts->end() || it->second == 0) co_return success();
    }
    if (!co_await armed.wait(deadline)) {
      co_return Error::rejected(
          "A film action from the previous assistant turn is still finishing. Try again shortly before sending or "
          "retrying.");
    }
  }
}

// Counts calls from the moment their line is read until the answer is written or given up, so it
// can be above 0 when the tool itself has finished.
std::uint64_t Supervisor::calls_in_flight(std::string_view chat) const {
  auto counts = s_->tool_counts.locked();
  auto it = counts->find(std::string(chat));
  return it == counts->end() ? 0 : it->second;
}

void Supervisor::film_call(std::shared_ptr<Process> process, boost::json::object line) {
  FilmCall call = film_call_of(line);
  // Counted before the task exists, so a waiter that sees no count knows no call of the chat is
  // between its line and its answer.
  ++(*s_->tool_counts.locked())[call.chat];
  // The lambda captures nothing and takes all it needs as parameters, which the coroutine keeps in
  // its own frame. Captures would die with the closure while the task still runs.
  auto answer = [](Supervisor host, std::shared_ptr<Process> process, FilmCall call) -> asio::awaitable<void> {
    std::optional<std::string> token;
    {
      auto scopes = host.s_->scopes.locked();
      // For chat c1 in turn t2 the call id has to start with "pi:c1:t2:". Anything else, or a turn
      // that has ended, gets an error answer and never reaches the film.
      auto it = scopes->find(call.chat);
      // The prefix is made from the line's own ids, so a call can't borrow another chat's turn.
      if (it != scopes->end() && it->second.turn && *it->second.turn == call.turn &&
          call.call_id.starts_with(fmt::format("pi:{}:{}:", call.chat, call.turn))) {
        // Copied out so that the scopes lock is not held while the tool runs.
        token = it->second.token;
      }
    }
    std::string reply;
    if (!token) {
      reply = answer_error(call.id, fmt::format("Agent tool scope expired for {}/{}", call.chat, call.turn));
    } else {
      Result<boost::json::value> out = co_await host.s_->film->call(std::move(*token), std::move(call.operation),
                                                                    std::move(call.call_id), std::move(call.args));
      reply = out ? answer_ok(call.id, out.value()) : answer_error(call.id, out.error().to_string());
    }
    // A process that has ended takes no answer, nor one that stops reading for as long as a
    // request may wait; the call's work stands all the same, and the chat can go on.
    const Deadline deadline = quorvella_core::runtime::deadline_after(host.s_->timeouts.request);
    (void)co_await host.write_whole(process, std::move(reply), deadline);
    {
      auto counts = host.s_->tool_counts.locked();
      auto it = counts->find(call.chat);
      // The entry goes away at zero, so the map holds only chats with calls in flight.
      if (it != counts->end() && --it->second == 0) counts->erase(it);
    }
    // Fired after the count has been lowered and its lock released, so a woken waiter reads the
    // new value.
    host.s_->tool_notice.fire();
  };
  // The tool's run alone carries the origin "assistant" (Film::call_registered sets it).
  asio::co_spawn(s_->rt->executor(), answer(*this, std::move(process), std::move(call)), asio::detached);
}

}  // namespace quorvella_core::assistant::host
