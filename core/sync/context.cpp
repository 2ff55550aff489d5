/*
 * Keeps one shared record of the open transaction's mutation id and origin, and lets SQL read and
 * fill it. `register_` puts that record behind a lock and hands it to three SQL functions and two
 * hooks. Whichever of sync_mutation_id() or sync_begin() runs first in a transaction fills both
 * fields, later calls answer what is stored, and commit or rollback empties them. `begin` goes
 * through SQL as well, so it reaches the record belonging to the connection it was given.
 */
#include "core/sync/context.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::sync {

namespace {

constexpr const char* no_origin_refused =
    "sync: a synced table was written with no origin (set it where the work enters the core: sync::as_origin or "
    "sync::scope)";

std::mutex unknown_mutex;

void log_unknown_once() {
  std::lock_guard lock(unknown_mutex);
  // The exchange reads the old flag and sets it in one step under the mutex, so of two threads
  // arriving together one logs and the other returns.
  if (std::exchange(detail::unknown_logged(), true)) return;
  spdlog::warn("a synced write had no origin; labelled unknown (run with QUORVELLA_SYNC_STRICT=1 to find it)");
}

bool strict_from_environment() {
  const char* v = std::getenv("QUORVELLA_SYNC_STRICT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

bool& detail::unknown_logged() {
  static bool logged = false;
  return logged;
}

Result<Context> register_(const db::Connection& writer) {
  Context out{std::make_shared<locks::Locked<Ctx>>(), strict_from_environment(), Signal()};
  const auto ctx = out.ctx;
  const db::FunctionFlags in_triggers{.innocuous = true};

  BOOST_OUTCOME_TRY(writer.create_function(
      "sync_mutation_id", 0, in_triggers, [ctx, strict = out.strict](db::FunctionContext& f) {
        // The lock is held from the check to the result, and a strict refusal returns before
        // either field is set.
        auto g = ctx->locked();
        if (!g->mutation_id) {
          std::optional<Origin> origin = current_origin();
          if (!origin) {
            if (strict) return f.error(no_origin_refused);
            log_unknown_once();
            origin = unknown;
          }
          g->mutation_id = new_mutation_id();
          g->origin = std::string(*origin);
        }
        f.result(*g->mutation_id);
      }));

  BOOST_OUTCOME_TRY(writer.create_function("sync_origin", 0, in_triggers, [ctx](db::FunctionContext& f) {
    auto g = ctx->locked();
    // Before the fields are fixed this answers the caller's current origin without storing it.
    if (g->origin) return f.result(*g->origin);
    f.result(current_origin().value_or(unknown));
  }));

  BOOST_OUTCOME_TRY(writer.create_function("sync_begin", 2, {.direct_only = true}, [ctx](db::FunctionContext& f) {
    if (!f.is_text(0) || !(f.is_text(1) || f.is_null(1))) return f.type_error();
    auto g = ctx->locked();
    // The first call wins: after sync_begin('pull', 'a'), a sync_begin with another origin and id
    // 'b' still answers 'a' and changes nothing.
    if (!g->mutation_id) {
      g->mutation_id = f.is_null(1) ? new_mutation_id() : f.text(1);
      g->origin = f.text(0);
    }
    f.result(*g->mutation_id);
  }));

  writer.commit_hook([ctx, changed = out.changed] {
    auto g = ctx->locked();
    // The fields are read before they are cleared; a transaction that never got a mutation id
    // wakes nobody.
    if (g->mutation_id && g->origin != pull) changed.notify();
    *g = Ctx{};
    // In SQLite a commit hook that answers true turns the commit into a rollback.
    return false;
  });
  writer.rollback_hook([ctx] { *ctx->locked() = Ctx{}; });
  return out;
}

Result<std::string> begin(const db::Connection& c, Origin origin, std::optional<std::string_view> mutation_id) {
  if (c.autocommit()) return Error::invalid_state("sync::begin outside a unit of work");
  BOOST_OUTCOME_TRY(auto id, c.query_value<std::optional<std::string>>("SELECT sync_begin(?1, ?2)", origin, mutation_id));
  if (!id) return Error::invalid_state("sync context not set");
  return std::move(*id);
}

}  // namespace quorvella_core::sync
