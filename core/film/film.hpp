#pragma once
// The film tool surface: what the assistant's film tools share, one per program, kept as a
// `shared_ptr<Film>`. It holds the scope tokens of the chats whose agent sessions are open and
// the tool calls in flight per token.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/api/core.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/runs/runner.hpp"

namespace quorvella_core::film {

struct TurnFlags {
  std::optional<std::string> focus;  // the picture the operator had in focus
  bool auto_started = false;         // a generation of this turn started without confirmation
  bool retry = false;                // the turn re-sends an earlier message
  bool operator==(const TurnFlags&) const = default;
};

struct TokenInfo {
  std::string project;
  std::string chat;
  std::string turn;  // empty until the first turn begins
  TurnFlags flags;
  bool operator==(const TokenInfo&) const = default;
};

// The monotonic clock of the running table; tests put their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Film;

// One tool call in flight: made at the start of a call, it counts the token down when it goes.
class Running {
 public:
  Running(Running&& o) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running& operator=(Running&&) = delete;
  ~Running();

 private:
  friend class Film;
  Running(std::shared_ptr<Film> film, std::string token);
  std::shared_ptr<Film> film_;
  std::string token_;
};

class Film : public std::enable_shared_from_this<Film> {
 public:
  // Stamps the session start, from which the generate tool counts the session's spending.
  Film(db::Db db, runs::Runner runner, hub::Hub hub);

  // The first core attached stays; a later one is dropped.
  void attach(api::Core core);
  // None until attached.
  const api::Core* core() const;

  const db::Db& db() const { return db_; }
  const runs::Runner& runner() const { return runner_; }
  const hub::Hub& hub() const { return hub_; }
  const std::string& session_start() const { return session_start_; }

  // A new token of 64 lower-case hex digits for the chat, with no turn and clear flags.
  std::string register_token(std::string_view project, std::string_view chat);
  // A copy of what the token holds; none for an unknown token.
  std::optional<TokenInfo> lookup(std::string_view token) const;
  void revoke(std::string_view token);
  void begin_turn_with_id(std::string_view token, std::string_view turn, bool retry, std::optional<std::string> focus);
  void set_auto_started(std::string_view token);

  // Counts a call of the token in flight until the guard goes. Needs the Film held by a shared_ptr.
  Running running(std::string_view token);
  // A call of the token runs and the first of the overlapping calls began less than 600 s ago.
  bool tool_running(std::string_view token) const;
  void set_clock(Clock clock);

 private:
  friend class Running;
  struct Count {
    std::size_t count = 0;
    std::chrono::steady_clock::time_point started;
  };
  std::chrono::steady_clock::time_point now() const;
  void release(const std::string& token);

  db::Db db_;
  runs::Runner runner_;
  hub::Hub hub_;
  std::string session_start_;
  mutable locks::Locked<std::unordered_map<std::string, TokenInfo>> tokens_;
  mutable locks::Locked<std::unordered_map<std::string, Count>> running_;
  mutable locks::Locked<Clock> clock_;
  mutable std::mutex core_mutex_;
  std::optional<api::Core> core_;
};

}  // namespace quorvella_core::film
