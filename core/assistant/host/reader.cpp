// The three tasks of one agent host process: the stdout reader, the stderr logger and the
// child waiter, and the exit path that clears a process away.
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/unicode.hpp"
#include "core/assistant/host/child.hpp"
#include "core/assistant/host/protocol.hpp"
#include "core/assistant/host/state.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::assistant::host {

namespace {

namespace asio = boost::asio;
// As much as the host's output pipe holds, so a long line takes few reads.
constexpr std::size_t read_buffer = std::size_t{1} << 20;
constexpr std::size_t stderr_buffer = 8 * 1024;
constexpr std::size_t stderr_scalars = 300;

// The first `n` Unicode scalars of UTF-8 text (bytes that aren't UTF-8 count one each).
std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

void log_stderr_line(std::string_view line) {
  if (!spdlog::should_log(spdlog::level::warn)) return;
  spdlog::warn("agent host: {}", first_scalars(line, stderr_scalars));
}

}  // namespace

void Supervisor::route(const std::shared_ptr<Process>& process, Line line) {
  if (std::holds_alternative<Malformed>(line)) {
    spdlog::warn("agent host sent malformed JSON");
    s_->events.send(HostEvent{HostEvent::Malformed{}, process->generation()});
    auto kill = [](Supervisor host, std::uint64_t generation) -> asio::awaitable<void> {
      co_await host.terminate_generation(generation);
    };
    asio::co_spawn(s_->rt->executor(), sync::scope(sync::assistant, kill(*this, process->generation())), asio::detached);
    return;
  }
  if (auto* reply = std::get_if<ReplyLine>(&line)) {
    std::optional<Pending> pending;
    {
      auto map = s_->pending.locked();
      if (auto it = map->find(reply->reply_to); it != map->end()) {
        pending.emplace(std::move(it->second));
        map->erase(it);
      }
    }
    if (pending) pending->reply.send(std::move(reply->outcome));
    return;
  }
  if (auto* event = std::get_if<EventLine>(&line)) {
    s_->events.send(HostEvent{HostEvent::Event{std::move(event->value)}, process->generation()});
    return;
  }
  if (auto* film = std::get_if<FilmLine>(&line)) film_call(process, std::move(film->value));
}

asio::awaitable<void> Supervisor::read_stdout(Supervisor host, std::shared_ptr<Process> process,
                                              asio::posix::stream_descriptor out) {
  Lines lines;
  // A line that isn't UTF-8 ends the reading like a broken stream. One that parses is (the
  // strict parser checks every text), so only a malformed one is looked through again.
  auto take = [&](std::string_view text) {
    Line line = classify(text);
    if (std::holds_alternative<Malformed>(line) && !quorvella_base::unicode::is_utf8(text)) {
      spdlog::warn("agent IPC read failed: {}", "stream did not contain valid UTF-8");
      return false;
    }
    host.route(process, std::move(line));
    return true;
  };
  for (bool reading = true; reading;) {
    while (std::optional<std::string_view> line = lines.next()) {
      if (!take(*line)) {
        reading = false;
        break;
      }
    }
    if (!reading) break;
    // Read in place, so a long line's bytes are copied once, by the system.
    const std::span<char> room = lines.room(read_buffer);
    auto [ec, n] = co_await out.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (std::optional<std::string_view> last = lines.rest()) take(*last);
      break;
    }
    if (ec) {
      spdlog::warn("agent IPC read failed: {}", ec.message());
      break;
    }
    lines.wrote(n);
  }
  out.close();
  co_await host.exit_path(std::move(process));
}

asio::awaitable<void> Supervisor::exit_path(std::shared_ptr<Process> process) {
  const std::uint64_t generation = process->generation();
  {
    co_await s_->slot_lock.lock();
    quorvella_core::runtime::AsyncLock::Holding holding(s_->slot_lock);
    if (s_->slot != process) co_return;
    s_->greeted.locked()->reset();
    std::vector<Pending> failed;
    {
      auto pending = s_->pending.locked();
      for (auto it = pending->begin(); it != pending->end();) {
        if (it->second.generation == generation) {
          failed.push_back(std::move(it->second));
          it = pending->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Pending& p : failed) p.reply.send(Error::other("Agent host stopped"));
    {
      auto scopes = s_->scopes.locked();
      for (auto it = scopes->begin(); it != scopes->end();) {
        if (it->second.generation == generation) {
          s_->film->revoke(it->second.token);
          it = scopes->erase(it);
        } else {
          ++it;
        }
      }
    }
    s_->slot.reset();
  }
  s_->events.send(HostEvent{HostEvent::Exited{}, generation});
  s_->exit_notice.fire();
  spdlog::warn("agent host exited (pid {})", process->pid());
}

asio::awaitable<void> Supervisor::log_stderr(asio::posix::stream_descriptor err) {
  Lines lines;
  std::array<char, stderr_buffer> buffer;
  for (;;) {
    while (std::optional<std::string_view> line = lines.next()) log_stderr_line(*line);
    auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof) {
        if (std::optional<std::string_view> last = lines.rest()) log_stderr_line(*last);
      }
      co_return;
    }
    lines.feed(std::string_view(buffer.data(), n));
  }
}

asio::awaitable<void> Supervisor::wait_child(quorvella_core::runtime::BlockingPool& pool, pid_t pid,
                                            asio::posix::stream_descriptor pidfd) {
  // The process descriptor turns readable as the child exits; the wait for its end, at most a
  // moment after that, is the pool's.
  auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await quorvella_core::runtime::spawn_blocking(pool, [pid] { reap_child(pid); });
}

}  // namespace quorvella_core::assistant::host
