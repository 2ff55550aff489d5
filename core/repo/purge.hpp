#pragma once
// The one place marked rows are removed for good, and only in films that exist only on this
// computer: an account film's rows are removed by the server. Database rows only; the sweep
// removes the files and folders.

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "core/db/conn.hpp"

namespace quorvella_core::repo::purge {

// The whole film and everything in it.
struct Film {
  std::string id;
};
// In every local film, the rows marked strictly before the cutoff stamp.
struct Before {
  std::string cutoff;
};
using PurgeTarget = std::variant<Film, Before>;

// What a `Before` purge removed: folders, and the other rows (cascades not counted). A `Film`
// purge reports zeros.
struct Purged {
  std::int64_t folders = 0;
  std::int64_t rows = 0;
};

// One unit of work: a failure anywhere removes nothing.
Result<Purged> purge(const db::Conn& c, const PurgeTarget& target);
// The ids of the films that belong to an account.
Result<std::set<std::string>> account_projects(const db::Conn& c);

}  // namespace quorvella_core::repo::purge
