#pragma once
// The developer tools: a film handed to the current account without bringing it in, a burst of
// numbered test events, and the network mode of the stand-in server. Outside a developer build
// each answers "{name} is only available in dev builds" and does nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/api/core.hpp"

namespace quorvella_core::api {

// Sets the film's account to the current person ("local" while nobody is signed in) and wakes
// the sync engine; an unknown film changes nothing.
Answer<void> dev_account_project(const Core& core, std::string_view project_id);
// Sends that many "dev_ping" events, n from 0 up: 4096 when no count is given, at most 100000.
// Answers how many it sent.
Answer<std::uint32_t> dev_event_burst(const Core& core, std::optional<std::uint32_t> count);
// "slow", "offline", "update", "signed_out", any other word the normal mode; then wakes the engine.
// "no stand-in server here" without an engine that asks one.
Answer<void> dev_sync_net(const Core& core, std::string_view mode);

inline constexpr std::uint32_t default_burst = 4096;
inline constexpr std::uint32_t longest_burst = 100000;

}  // namespace quorvella_core::api
