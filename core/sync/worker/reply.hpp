#pragma once
// Settling what the server said of a pushed batch: refused changes put back as the server has
// them or kept aside in `sync_flagged`, a canvas another computer made first folded into its
// winner, the taken rest marked with its place in the history or gone. All of it under "pull",
// so none of it is sent again; only the offset of merged nodes runs as "system" and is sent.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/sync/worker/batch.hpp"
#include "core/sync/worker/touched.hpp"

namespace quorvella_core::sync::worker {

// A canvas merge whose moved nodes and notes may still sit on the winner's own.
struct Merge {
  std::string winner;
  std::vector<std::string> node_ids;  // the loser's top-level nodes
  std::vector<std::string> note_ids;  // its free notes
  bool operator==(const Merge&) const = default;
};

// One change as the mutate body carries it; members in name order when written with `sorted`.
boost::json::object change_of(const Entry& e);
// The mutate body of a batch.
boost::json::object mutate_body(const Batch& b);

// Keeps one change the server won't take, and lets through values held back for its row.
Result<void> flag(const db::Connection& c, std::string_view account, const Entry& e, std::string_view reason);
// The whole batch out of the outbox into `sync_flagged`, in one unit of work; a film taken again
// from the server when this person may no longer change it. Tells the window what was kept.
Result<Touched> flag_whole(const db::Db& db, std::string_view account, const Batch& b, std::string_view reason);

// The 200 reply of a batch, in one unit of work.
Result<std::pair<Touched, std::vector<Merge>>> answered(const db::Db& db, std::string_view account, const Batch& b,
                                                        const boost::json::value& reply);
// Shifts the moved nodes and notes right of the winner's own when the two groups overlap.
Result<void> offset_merged(const db::Db& db, const Merge& m);

}  // namespace quorvella_core::sync::worker
