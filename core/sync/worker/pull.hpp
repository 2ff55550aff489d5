#pragma once
// Applying pulled changes: time-boxed slices, each one unit of work under "pull"; this
// computer's own batches coming back leave the outbox and let held values through; a change
// that can't be applied yet waits in `sync_deferred` and is tried again after every page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/touched.hpp"

namespace quorvella_core::sync::worker {

// The page size of a film pull.
inline constexpr std::int64_t page_size = 500;

// The film a pulled change belongs to: the given one, its "project_id", or its canvas's film.
std::optional<std::string> project_for(const db::Connection& c, const std::optional<std::string>& film,
                                       const boost::json::value& change);
// The outbox rows of a history, the film bound as ?2.
std::string history_of(const std::optional<std::string>& film);

// Applied (true), or held behind a local edit or left out (false): a per-person row is taken
// only from the account's own history (no film) and only when it is the account's.
Result<bool> apply_one(const db::Connection& c, std::string_view account, const std::optional<std::string>& film,
                       const boost::json::value& change, std::int64_t seq, const apply::Pending& pending);

struct Slice {
  std::size_t next = 0;
  Touched touched;
  bool took = false;  // a change with a usable seq was taken
};
Result<Slice> apply_slice(const db::Db& db, std::string_view account, const std::optional<std::string>& film,
                          const boost::json::array& changes, std::size_t from);
Result<Touched> retry_deferred(const db::Db& db, std::string_view account, const std::optional<std::string>& film);

// This person's role in the film, and the film's workspace; true when it changed.
Result<bool> set_role(const db::Db& db, std::string_view film, std::string_view account, std::string_view role);
Result<bool> set_workspace(const db::Db& db, std::string_view film, std::string_view account,
                           const std::optional<std::string>& workspace);

// A film id as one query value.
std::string query_value(std::string_view text);

}  // namespace quorvella_core::sync::worker
