/*
 * Deletes rows for good, either one whole film or the marked rows older than a cutoff, and in both
 * cases only where the film has no account. purge picks the branch from the target and runs it
 * inside one transaction. Both branches work from dependent rows towards their parents, since many
 * rows are found only through the parent's id.
 */
#include "core/repo/purge.hpp"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::repo::purge {

namespace {

// The films that exist only on this computer.
constexpr const char* local = "(SELECT id FROM projects WHERE account_id IS NULL)";

// The order matters. Video notes and marks, run references and messages are selected through their
// parents, so once the parents were gone the subqueries would find nothing. Runs let go of their
// videos before those are deleted, and the film's own row goes last. Each statement takes the film
// id as its one parameter.
constexpr const char* film_statements[] = {
    "DELETE FROM project_files WHERE project_id = ?1",
    "DELETE FROM brief_versions WHERE project_id = ?1",
    "DELETE FROM video_notes WHERE video_id IN (SELECT id FROM videos WHERE project_id = ?1)",
    "DELETE FROM video_marks WHERE video_id IN (SELECT id FROM videos WHERE project_id = ?1)",
    "UPDATE runs SET frame_of_video_id = NULL WHERE project_id = ?1",
    "DELETE FROM videos WHERE project_id = ?1",
    "DELETE FROM video_generator_state WHERE project_id = ?1",
    "DELETE FROM run_references WHERE run_id IN (SELECT id FROM runs WHERE project_id = ?1)",
    "DELETE FROM images WHERE project_id = ?1",
    "DELETE FROM runs WHERE project_id = ?1",
    "DELETE FROM uploads WHERE project_id = ?1",
    "DELETE FROM scenes WHERE project_id = ?1",
    "DELETE FROM messages WHERE conversation_id IN (SELECT id FROM conversations /*all*/ WHERE project_id = ?1)",
    "DELETE FROM conversations WHERE project_id = ?1",
    "DELETE FROM generator_state WHERE project_id = ?1",
    "DELETE FROM tool_calls WHERE project_id = ?1",
    "DELETE FROM events WHERE project_id = ?1",
    "DELETE FROM projects WHERE id = ?1",
};

Result<Purged> purge_film(const db::Connection& k, const std::string& id) {
  // An id that matches no film at all also gives false here, and so ends in the same error as an
  // account film.
  BOOST_OUTCOME_TRY(
      bool here_only,
      k.query_value<bool>(std::string("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1 AND id IN ") + local + ")",
                          id));
  if (!here_only)
    return Error::other(fmt::format("purge: {} isn't a project on this computer only; the server purges it", id));
  // Canvases, their nodes and notes, chat turns and steps go with their rows by cascade.
  for (const char* sql : film_statements) {
    // The count of removed rows is dropped; a failure returns at once and the statements after it
    // don't run.
    BOOST_OUTCOME_TRY(k.execute(sql, id));
  }
  return Purged{};
}

Result<Purged> purge_before(const db::Connection& k, const std::string& cutoff) {
  // A live row has a NULL deleted_at, and NULL < cutoff is never true, so only marked rows match.
  // The ids are collected before the loop changes the table they come from.
  BOOST_OUTCOME_TRY(auto folders,
                    runs::first_texts(k,
                                      std::string("SELECT id FROM scenes /*all*/ WHERE deleted_at < ?1 AND "
                                                  "project_id IN ") +
                                          local,
                                      cutoff));
  // Pictures, runs and videos stay, in no folder; the folder's canvases go with it by cascade.
  for (const std::string& id : folders) {
    // All three tables let go of the folder before its row is deleted, whether or not their own
    // rows are marked.
    BOOST_OUTCOME_TRY(k.execute("UPDATE runs SET scene_id = NULL WHERE scene_id = ?1", id));
    BOOST_OUTCOME_TRY(k.execute("UPDATE images SET scene_id = NULL WHERE scene_id = ?1", id));
    BOOST_OUTCOME_TRY(k.execute("UPDATE videos SET scene_id = NULL WHERE scene_id = ?1", id));
    BOOST_OUTCOME_TRY(k.execute("DELETE FROM scenes WHERE id = ?1", id));
  }
  const std::string l = local;
  const std::string cv = "(SELECT id FROM canvases /*all*/ WHERE project_id IN " + l + ")";
  const std::string cc = "(SELECT id FROM conversations /*all*/ WHERE project_id IN " + l + ")";
  // Nodes come before canvases, steps before turns, and turns and messages before conversations. A
  // marked child is thus removed and counted by its own statement; after its parent's, a cascade
  // could already have taken it uncounted.
  const std::string statements[] = {
      "DELETE FROM notes WHERE deleted_at < ?1 AND project_id IN " + l,
      "DELETE FROM canvas_nodes WHERE deleted_at < ?1 AND canvas_id IN " + cv,
      "DELETE FROM canvases WHERE deleted_at < ?1 AND project_id IN " + l,
      "DELETE FROM chat_steps WHERE deleted_at < ?1 AND turn_id IN (SELECT id FROM chat_turns /*all*/ WHERE "
      "conversation_id IN " +
          cc + ")",
      "DELETE FROM chat_turns WHERE deleted_at < ?1 AND conversation_id IN " + cc,
      "DELETE FROM messages WHERE deleted_at < ?1 AND conversation_id IN " + cc,
      "DELETE FROM conversations WHERE deleted_at < ?1 AND project_id IN " + l,
      "DELETE FROM project_files WHERE deleted_at < ?1 AND project_id IN " + l,
  };
  // Folders are counted from the list, so their deletions don't enter `rows`, which adds up only
  // the statements below.
  Purged out{static_cast<std::int64_t>(folders.size()), 0};
  for (const std::string& sql : statements) {
    BOOST_OUTCOME_TRY(auto n, k.execute(sql, cutoff));
    out.rows += n;
  }
  return out;
}

}  // namespace

// An error returned by either branch passes out through atomic, which undoes what was deleted
// before it. Both lambdas must return the same type for std::visit to accept them.
Result<Purged> purge(const db::Conn& c, const PurgeTarget& target) {
  return c.atomic([&](db::Tx& tx) -> Result<Purged> {
    return std::visit(quorvella_base::Overload{
                          [&](const Film& f) { return purge_film(tx.connection(), f.id); },
                          [&](const Before& b) { return purge_before(tx.connection(), b.cutoff); },
                      },
                      target);
  });
}

// The exact opposite of `local`: a film has an account_id or it doesn't, so no film falls in both
// groups. The strings are moved out of the vector, which isn't used again.
Result<std::set<std::string>> account_projects(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto ids, runs::first_texts(*c.read(), "SELECT id FROM projects WHERE account_id IS NOT NULL"));
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

}  // namespace quorvella_core::repo::purge
