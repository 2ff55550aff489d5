#pragma once
// When the program looks at its update feed. The schedule reads no clock: every caller passes
// the instant. Nothing of it is stored; a new process starts a new schedule.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace quorvella_core::update {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The schedule's intervals and the tick loop's pause (tests scale them down).
struct Timing {
  Clock::duration first_delay = std::chrono::seconds(20);
  Clock::duration regular = std::chrono::seconds(3600);
  Clock::duration after_failure = std::chrono::seconds(900);
  Clock::duration while_update = std::chrono::seconds(300);
  Clock::duration tick = std::chrono::seconds(15);
};

// The result of one look.
struct LookOutcome {
  struct Nothing {};
  struct Ready {
    std::string version;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Nothing, Ready, Failed> v;

  static LookOutcome nothing() { return {Nothing{}}; }
  static LookOutcome ready(std::string version) { return {Ready{std::move(version)}}; }
  static LookOutcome failed(std::string text) { return {Failed{std::move(text)}}; }
};

struct Schedule {
  explicit Schedule(Instant now, Timing timing = {}) : started(now), timing(timing) {}

  std::optional<std::string> waiting;  // installed; runs after a restart; never cleared
  Instant started;
  std::optional<Instant> last_look;
  bool failed = false;
  bool sync_says_update = false;
  bool asked = false;
  Timing timing;

  // Never while an update waits; at once when asked; else at the deadline the flags select
  // (equal counts as due).
  bool due(Instant now) const;
  void looked(Instant when, const LookOutcome& outcome);
  // The sync engine's state changed: entering "update" asks for a look at the next tick.
  void sync_state(bool update);
};

}  // namespace quorvella_core::update
