/*
 * Bundles the database, event hub, host supervisor, configuration and runtime with in-memory
 * containers, each behind a lock of its own, so a change across two of them is not one atomic
 * step.
 */
#pragma once
// What every copy of an `AssistantRuntime` shares. Private to core/assistant/runtime.

#include "core/assistant/runtime/runtime.hpp"

namespace quorvella_core::assistant::runtime {

struct AssistantRuntime::State {
  State(db::Db d, hub::Hub h, host::Supervisor s, Config c, quorvella_core::runtime::Runtime& r)
      : db(std::move(d)), hub(std::move(h)), host(std::move(s)), config(std::move(c)), rt(&r) {}

  db::Db db;
  hub::Hub hub;
  host::Supervisor host;
  Config config;
  // Borrowed, not owned: the runtime passed to the constructor must outlive this state and the
  // tasks started on it.
  quorvella_core::runtime::Runtime* rt = nullptr;

  locks::Locked<std::unordered_map<std::string, quorvella_base::Secret>> keys;
  locks::Locked<std::unordered_set<std::string>> refused;
  locks::Locked<std::unordered_map<std::string, std::shared_ptr<Session>>> sessions;
  locks::Locked<std::unordered_map<std::string, UserTurn>> last_turns;
  locks::Locked<std::unordered_map<std::string, std::uint64_t>> brief_counters;
  locks::Locked<std::unordered_map<std::string, bool>> drafting;
  locks::Locked<std::unordered_set<std::string>> titling;
  locks::Locked<std::unordered_set<std::string>> sending;
};

}  // namespace quorvella_core::assistant::runtime
