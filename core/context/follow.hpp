#pragma once
// Following the Brief of a film in an account: the file on this computer and the synced
// versions are brought into line both ways. A newer version that arrived is written into the
// file; a file changed outside the program is recorded as a version. The setting "brief_file:"
// + film holds the hash the two last agreed on, which tells one case from the other.
//
// And the Brief context of an assistant turn: the Brief with the film's documents, handed out
// only when it changed, and kept in "context_cache:" + film for when the file can't be reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db/conn.hpp"

namespace quorvella_core::context {

// Follows one film under `BRIEF`; false for a film without a role.
Result<bool> follow(const db::Conn& c, std::string_view project_id);
// The work of `follow` for a caller holding `BRIEF` on a film with a role: true when it wrote
// the file or recorded a version. A missing folder (a drive not mounted) changes nothing.
Result<bool> follow_locked(const db::Conn& c, std::string_view project_id);
// `follow`, logging a failure.
void follow_quietly(const db::Conn& c, std::string_view project_id);
// `follow_quietly` for each film of the account that isn't an ended share, one at a time.
void follow_all(const db::Conn& c, std::string_view account_user_id);

namespace turn {
// Nothing to send: the assistant has this context, or it is empty.
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
// A context the assistant doesn't have yet.
struct Changed {
  std::int64_t version = 0;
  std::string text;
  std::string hash;
  bool operator==(const Changed&) const = default;
};
struct Last {
  std::int64_t version = 0;
  std::string text;
  bool operator==(const Last&) const = default;
};
// The Brief can't be reached: the context handed out last, if any, and the notice.
struct Unavailable {
  std::optional<Last> last;
  std::string notice;
  bool operator==(const Unavailable&) const = default;
};
}  // namespace turn

using TurnBrief = std::variant<turn::Unchanged, turn::Changed, turn::Unavailable>;

// The Brief context for a turn of an assistant session that last received `known_hash` (none:
// it has received none).
Result<TurnBrief> for_turn(const db::Conn& c, std::string_view project_id,
                           const std::optional<std::string>& known_hash);

}  // namespace quorvella_core::context
