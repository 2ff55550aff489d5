#pragma once
// The wording of a film tool call's visible step: its icon, its title in each phase of the call
// and a detail, from the call's arguments (and, for two tools, its result).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/conn.hpp"

namespace quorvella_core::assistant::work {

struct StepPhase {
  enum class Kind { running, done, failed, stopped };
  Kind kind = Kind::running;
  std::string result;  // the tool's result text, when done

  static StepPhase running() { return {}; }
  static StepPhase done(std::string result) { return {Kind::done, std::move(result)}; }
  static StepPhase failed() { return {Kind::failed, {}}; }
  static StepPhase stopped() { return {Kind::stopped, {}}; }
};

struct Words {
  std::string title;
  std::optional<std::string> detail;
  std::string icon;  // "read", "look", "make", "change", "library", "note", "search" or "ask"

  bool operator==(const Words&) const = default;
};

inline constexpr std::string_view prefix = "mcp__quorvella__";

// The film tool a host tool name names, or none.
std::optional<std::string> ours(std::string_view host_name);
// Never fails: a lookup that fails falls back to the generic wording.
Words words(const db::Conn& c, std::string_view project_id, std::string_view tool, const boost::json::value& args,
            const StepPhase& phase);

// A string's text without surrounding white space; none when not a string or blank.
std::optional<std::string> text(const boost::json::value* v);
// The strings of an array, each the element itself (empty key) or its value under `key`.
std::vector<std::string> list(const boost::json::value* v, std::string_view key);
std::string plural(std::uint64_t count, std::string_view one, std::string_view many);
std::string three(const StepPhase& phase, std::string_view running, std::string_view done, std::string_view failed);

}  // namespace quorvella_core::assistant::work
