#pragma once
// What the member, people and photo operations use of the core, handed over by the facade: the
// database, the hub, the sync engine's request (none while sync is off), its wake-up, the
// blocking pool the database and file work runs on, and the extra CA the program trusts.

#include <functional>
#include <memory>
#include <string>

#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/routing/request.hpp"

namespace quorvella_core::runtime {
class BlockingPool;
}

namespace quorvella_core::sharing {

struct Context {
  db::Db db;
  hub::Hub hub;
  std::shared_ptr<routing::Requester> engine;
  std::function<void()> poke;  // empty: no sync engine to wake
  runtime::BlockingPool* pool = nullptr;
  std::string ca_file;  // empty: the system's trust alone
};

}  // namespace quorvella_core::sharing
