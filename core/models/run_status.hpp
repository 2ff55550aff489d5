#pragma once
// The status of a generation run and the moves allowed between statuses.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::models {

class RunStatus {
 public:
  enum Value : std::uint8_t {
    AwaitingConfirm,
    Submitting,
    Queued,
    Running,
    Collecting,
    CollectFailed,
    Done,
    Failed,
    Unknown,
    Cancelled,
  };
  static constexpr std::array<Value, 10> all = {AwaitingConfirm, Submitting, Queued, Running,  Collecting,
                                                CollectFailed,   Done,       Failed, Unknown, Cancelled};

  constexpr RunStatus(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Exactly one of the ten texts, case and all; anything else is `InvalidState`.
  static Result<RunStatus> parse(std::string_view text);
  // The stored and JSON form: "awaiting_confirm", "collect_failed", ...
  std::string_view text() const;
  // Whether a run may move from this status to `to`; a status never moves to itself.
  bool can_move_to(RunStatus to) const;

 private:
  Value v_;
};

}  // namespace quorvella_core::models
