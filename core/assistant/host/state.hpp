#pragma once
// What every copy of a `Supervisor` shares. Private to core/assistant/host.

#include <atomic>
#include <unordered_map>

#include "core/assistant/host/supervisor.hpp"

namespace quorvella_core::assistant::host {

struct Supervisor::State {
  std::filesystem::path executable;
  std::shared_ptr<film::Film> film;
  Timeouts timeouts;
  quorvella_core::runtime::Runtime* rt = nullptr;

  quorvella_core::runtime::AsyncLock slot_lock;  // also the start gate
  std::shared_ptr<Process> slot;  // only under `slot_lock`
  // The slot's process once it has greeted, so requests to a live host pass by `slot_lock`.
  locks::Locked<std::shared_ptr<Process>> greeted;
  quorvella_core::runtime::Notice exit_notice;
  locks::Locked<std::unordered_map<std::string, Pending>> pending;
  mutable locks::Locked<std::unordered_map<std::string, Scope>> scopes;
  locks::Locked<std::unordered_map<std::string, std::uint64_t>> tool_counts;
  quorvella_core::runtime::Notice tool_notice;
  hub::Sender<HostEvent> events{1024};
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> next_generation{1};
};

}  // namespace quorvella_core::assistant::host
