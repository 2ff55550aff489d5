#pragma once
// The bring-in driver: one task for the life of the process that carries every queued film of
// the signed-in account from "waiting" to "done", one stage a step: the claim of its id on the
// server (forking it first when the account already has that id), the move into the account,
// then the check that the account's copy holds everything. A failed stage backs the film off, so
// one stuck film never holds the others up. All database and file work runs on the blocking
// pool; the task only waits, asks the server and announces cards.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "core/bring/card.hpp"
#include "core/bring/files/clone.hpp"
#include "core/bring/rows.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/sync/handle.hpp"

namespace quorvella_core::api {
struct Core;
}
namespace quorvella_core::runtime {
class BlockingPool;
}

namespace quorvella_core::bring::drive {

// Given the old and the new folder: the bytes the copy needs and the bytes free.
using RoomCheck = std::function<files::Room(const std::filesystem::path&, const std::filesystem::path&)>;

struct Ctx {
  std::filesystem::path films;  // where new film folders are made
  std::string device;           // this computer's name, read once: a copy is named after it
  db::Db db;
  hub::Hub hub;
  sync::worker::Handle sync;  // carries the claim and the check; poked after a move-in
  RoomCheck room;
  runtime::BlockingPool* pool = nullptr;
};

// The card last announced per film: a film is announced once after a start, then on a change.
using Announced = std::unordered_map<std::string, std::optional<Card>>;

// Starts the driver on the core's run-time and returns at once; nothing without a run-time or a
// sync engine. Never fails.
void start(const api::Core& core);

// One pass over the account's due bring-ins, oldest first; the first error that ended it early
// (listing them, a back-off, a card).
boost::asio::awaitable<Result<void>> step(Ctx& ctx, Announced& announced);
// Claims a "waiting" film's id: "claimed" when the server says it is ours; forked and re-keyed
// (its new id answered) when the account has it already; nothing while runs are in flight, the
// request stops short of the server, or the answer has no "ours".
boost::asio::awaitable<Result<std::optional<std::string>>> claim(Ctx& ctx, std::string project_id);

// Moves a claimed film into the account (a blocking job): true when it moved; false when it
// didn't this time for a reason that is no error (no room, runs in flight).
Result<bool> move_in(const db::Db& db, std::string_view project_id, const std::filesystem::path& films,
                     const RoomCheck& room);

// Checks a "sending" film against the account's copy and finishes it, resends the rows it lacks
// (three times) or marks it unsaved.
boost::asio::awaitable<Result<void>> check(const db::Db& db, const sync::worker::Handle& sync,
                                           runtime::BlockingPool& pool, std::string project_id);
// The (table, row id) pairs of a snapshot answer, ids made as this computer makes them; what has
// not the expected shape is skipped.
rows::Keys server_keys(const boost::json::value& snapshot);

// The unix time in seconds (0 before 1970).
std::int64_t now_seconds();

}  // namespace quorvella_core::bring::drive
