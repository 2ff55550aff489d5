/*
 * Moves a film in around one transaction: the bulk of the files is copied and the rows are staged
 * before it, the project is switched to the new folder and account inside it, and a second copy
 * afterwards picks up what changed meanwhile. The slow work thus stays outside the transaction.
 * What a retry needs, the new folder and the claim id, is kept in the bring_ins row.
 */
#include <limits>

#include <spdlog/spdlog.h>

#include "core/blobs/engine/records.hpp"
#include "core/bring/drive/drive.hpp"
#include "core/bring/drive/driver.hpp"
#include "core/bring/files/legacy.hpp"
#include "core/bring/files/missing.hpp"
#include "core/bring/keep.hpp"
#include "core/bring/rows.hpp"
#include "core/db/tx.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::bring::drive {

namespace fs = std::filesystem;

namespace {

// Free space the copy must leave on the disk.
constexpr std::uint64_t spare_room = std::uint64_t{512} << 20;

struct Moving {
  std::optional<std::string> old_dir;
  std::optional<std::string> new_dir;
  std::string slug;
  std::string account;
  std::string claim_id;
};

// `path` under `to` in place of `from` when it lies inside `from`, part by part; else none.
std::optional<fs::path> rebased(const fs::path& path, const fs::path& from, const fs::path& to) {
  const fs::path p = path.lexically_normal();
  auto pi = p.begin();
  for (const fs::path& part : from.lexically_normal()) {
    // A trailing separator leaves an empty last part, which would match nothing in the path.
    if (part.empty()) continue;
    if (pi == p.end() || *pi != part) return std::nullopt;
    ++pi;
  }
  fs::path out = to;
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) out /= *pi;
  }
  return out;
}

}  // namespace

Result<bool> move_in(const db::Db& db, std::string_view project_id, const fs::path& films, const RoomCheck& room) {
  std::optional<Moving> row;
  {
    auto r = db.read();
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT b.old_dir, b.new_dir, p.slug, b.account_id, b.claim_id FROM bring_ins b JOIN projects p ON p.id = "
        "b.project_id WHERE b.project_id = ?1",
        [&](const db::Row& x) -> Result<void> {
          Moving m;
          BOOST_OUTCOME_TRY(m.old_dir, x.get<std::optional<std::string>>(0));
          BOOST_OUTCOME_TRY(m.new_dir, x.get<std::optional<std::string>>(1));
          BOOST_OUTCOME_TRY(m.slug, x.get<std::string>(2));
          BOOST_OUTCOME_TRY(m.account, x.get<std::string>(3));
          BOOST_OUTCOME_TRY(m.claim_id, x.get<std::string>(4));
          row = std::move(m);
          return success();
        },
        project_id));
  }
  if (!row) return Error::not_found("bring-in of " + std::string(project_id));
  // Built from the stored claim_id, so a retry stages its rows under the same mutation id as the
  // try before it.
  const std::string mutation_id = "bring_" + row->claim_id;

  fs::path new_dir;
  if (row->new_dir) {
    new_dir = *row->new_dir;
  } else {
    BOOST_OUTCOME_TRY(new_dir, files::new_folder(films, row->slug));
    // Stored before any file is copied: a retry then goes on in this folder instead of making
    // another beside it.
    BOOST_OUTCOME_TRY(
        db.conn()->execute("UPDATE bring_ins SET new_dir = ?2 WHERE project_id = ?1", project_id, new_dir.string()));
  }
  const bool has_old = row->old_dir && !row->old_dir->empty();
  const fs::path old_dir = has_old ? fs::path(*row->old_dir) : fs::path();

  if (has_old) {
    const files::Room r = room(old_dir, new_dir);
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // check. A need of 1 GiB asks for 1.5 GiB free.
    const std::uint64_t wanted = r.need > std::numeric_limits<std::uint64_t>::max() - spare_room
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : r.need + spare_room;
    // A need of 0 passes however little is free: files::room answers that when the new folder can
    // hold clones of the old files.
    if (r.need != 0 && r.free < wanted) {
      spdlog::warn("bring in: not enough space on this Mac for the copy (project={}, need={}, free={})", project_id,
                   r.need, r.free);
      // Sets its own retry time, 60 seconds on, and returns false rather than an error, so step
      // doesn't back the film off as well.
      BOOST_OUTCOME_TRY(db.conn()->execute("UPDATE bring_ins SET failed = 'room', next_try = ?2 WHERE project_id = ?1",
                                           project_id, now_seconds() + 60));
      return false;
    }
    BOOST_OUTCOME_TRY(
        db.conn()->execute("UPDATE bring_ins SET failed = NULL WHERE project_id = ?1 AND failed = 'room'", project_id));
    BOOST_OUTCOME_TRY(files::clone_tree(old_dir, new_dir, std::nullopt));
  }

  BOOST_OUTCOME_TRY(auto staged, rows::stage(db, project_id, row->account, mutation_id));

  struct Moved {
    std::int64_t adopted = 0;
    std::int64_t again = 0;
    files::Stamp at;
  };
  BOOST_OUTCOME_TRY(auto moved, db.atomic([&](db::Tx& tx) -> Result<std::optional<Moved>> {
    const db::Connection& c = tx.connection();
    // Held from here to the commit, the writer keeps a new run from starting unseen.
    BOOST_OUTCOME_TRY(bool busy, running(c, project_id));
    // Leaves before anything is written. The row stays "claimed", and the next try finds the files
    // already copied and skips those with the same size and time.
    if (busy) return std::nullopt;
    BOOST_OUTCOME_TRY(sync::begin(c, sync::system));
    BOOST_OUTCOME_TRY(auto brief, c.query_value<std::optional<std::string>>(
                                      "SELECT context_path FROM projects WHERE id = ?1", project_id));
    if (brief && has_old) {
      // A brief kept outside the old folder isn't copied with it, so its path stays as it is.
      if (auto moved_brief = rebased(*brief, old_dir, new_dir)) brief = moved_brief->string();
    }
    BOOST_OUTCOME_TRY(c.execute("UPDATE projects SET account_id = ?2, dir = ?3, context_path = ?4 WHERE id = ?1",
                                project_id, row->account, new_dir.string(), brief));
    Moved m;
    BOOST_OUTCOME_TRY(m.adopted, files::adopt_legacy(c, project_id, new_dir));
    BOOST_OUTCOME_TRY(m.again, rows::requeue_changed(c, project_id, row->account, mutation_id));
    // Commits together with the new folder and account, so no one sees one without the other.
    // Clearing next_try makes the film due for its check at once.
    BOOST_OUTCOME_TRY(c.execute(
        "UPDATE bring_ins SET state = 'sending', tries = 0, next_try = NULL, error = NULL WHERE project_id = ?1",
        project_id));
    // Marks the switch for the second copy: with a stamp of 100, a file in the new folder dated
    // 100 or later is left alone, and one dated 95 is replaced if its source differs in size or
    // time.
    m.at = files::stamp_now();
    return m;
  }));
  if (!moved) return false;

  // The switch is committed by now. An error from here on reaches step, but the row is already
  // "sending", so the next pass goes to check and not back here.
  if (has_old) {
    keep::add(old_dir);
    // What the old folder got meanwhile, without overwriting what the film wrote here since.
    BOOST_OUTCOME_TRY(files::clone_tree(old_dir, new_dir, moved->at));
  }
  BOOST_OUTCOME_TRY(auto missing, files::missing(db, project_id));
  BOOST_OUTCOME_TRY(db.conn()->execute("UPDATE bring_ins SET missing = ?2 WHERE project_id = ?1", project_id, missing));
  spdlog::info("bring in: the project's rows are on their way (project={}, rows={}, again={}, adopted={}, missing={})",
               project_id, staged, moved->again, moved->adopted, missing);
  BOOST_OUTCOME_TRY(blobs::scan(db));
  return true;
}

}  // namespace quorvella_core::bring::drive
