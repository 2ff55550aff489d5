/*
 * Both decisions follow one pattern: sharing::may_lead is asked first, then one db.atomic unit
 * looks the row up and writes it, so nothing changes between check and write. The lookups go
 * through the live_ tables and tie the id to the project. The updates match on the id alone and
 * rely on that lookup having come first. A refusal is returned as Error::rejected before anything
 * is written.
 */
#include "core/bell/lead.hpp"

#include "base/unicode.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/rows.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/repo/read.hpp"
#include "core/repo/text.hpp"
#include "core/sharing/rights.hpp"

namespace quorvella_core::bell {

namespace {

// The two limits act differently: an id over 64 bytes is refused, while a name over 80 characters
// is cut to fit.
constexpr std::size_t most_assignee_id_bytes = 64;
constexpr std::size_t most_assignee_name_chars = 80;

// The first `n` scalar values of the text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // A byte offset that moves by one whole scalar value per turn, so the cut never falls inside a
  // multi-byte character. With "éa" and n = 1 it stops at 2, the length of "é" in UTF-8. A text
  // shorter than n is returned whole.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) at += quorvella_base::unicode::scalar_at(text, at).length;
  return text.substr(0, at);
}

}  // namespace

Result<void> approve(const db::Db& db, std::string_view project_id, std::string_view shot_id, bool approved) {
  BOOST_OUTCOME_TRY(sharing::may_lead(db, project_id, true));
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    // The join through the canvas is what proves that the shot belongs to this project. A node of
    // another kind, or one in another project, finds no row and gets the same answer as a deleted
    // shot.
    BOOST_OUTCOME_TRY(auto shot, repo::read::one(w,
                                                 "SELECT n.* FROM live_canvas_nodes n JOIN live_canvases c ON "
                                                 "c.id = n.canvas_id WHERE n.id = ?1 AND c.project_id = ?2 AND "
                                                 "n.kind = 'shot'",
                                                 canvas::rows::node_row, shot_id, project_id));
    if (!shot) return Error::rejected("That shot is gone");
    if (approved) {
      BOOST_OUTCOME_TRY(auto cover, canvas::rows::frame_of(w, *shot));
      // Without a cover there is no image id to record, so the approval is refused and an earlier
      // one stays as it was.
      if (!cover) return Error::rejected("This shot has no frame yet");
      BOOST_OUTCOME_TRY(auto by, authors::signer(w));
      BOOST_OUTCOME_TRY(auto name, authors::name(w, std::nullopt));
      BOOST_OUTCOME_TRY(w.execute("UPDATE canvas_nodes SET approved_image_id = ?1, approved_by = ?2, "
                                  "approved_name = ?3, approved_at = ?4 WHERE id = ?5",
                                  *cover, by, name, db::now(), shot_id));
      return success();
    }
    // An empty approval doesn't prove that nothing is stored, so the time column is asked
    // directly. If approved_at is set, the update below still clears all four columns.
    if (!shot->approval) {
      // A half-stored approval (a picture without a time) is nothing to take away.
      BOOST_OUTCOME_TRY(auto at, w.query_optional<std::optional<std::string>>(
                                     "SELECT approved_at FROM canvas_nodes /*all*/ WHERE id = ?1", shot_id));
      // The outer optional is empty when there is no row, the inner one when the column is NULL.
      // Both end here without a write.
      if (!at || !*at) return success();
    }
    BOOST_OUTCOME_TRY(w.execute("UPDATE canvas_nodes SET approved_image_id = NULL, approved_by = NULL, "
                                "approved_name = NULL, approved_at = NULL WHERE id = ?1",
                                shot_id));
    return success();
  });
}

Result<void> assign(const db::Db& db, std::string_view project_id, std::string_view scene_id,
                    const std::optional<Person>& person) {
  BOOST_OUTCOME_TRY(sharing::may_lead(db, project_id, false));
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto kind, w.query_optional<std::string>(
                                     "SELECT kind FROM live_scenes WHERE id = ?1 AND project_id = ?2", scene_id,
                                     project_id));
    // live_scenes can hold rows of other kinds, and only the kind "scene" can be given to someone.
    if (!kind || *kind != "scene") return Error::rejected("That scene isn't in this project anymore");
    // Both stay empty when no person is given, which stores NULL for the assignee. assigned_by and
    // assigned_at are still filled then, and record who took the scene away and when.
    std::optional<std::string> id;
    std::optional<std::string> name;
    if (person) {
      // The length is measured after trimming: 64 bytes pass and 65 are refused. An id is never
      // shortened, since a cut id would no longer name the same person.
      const std::string_view cut = repo::text::trim(person->id);
      if (cut.empty() || cut.size() > most_assignee_id_bytes) return Error::rejected("They're not in this film");
      id = std::string(cut);
      const std::string_view named = repo::text::trim(person->name);
      // A blank name is stored as "Someone", and a name of 100 characters keeps its first 80.
      name = named.empty() ? std::string("Someone") : std::string(first_chars(named, most_assignee_name_chars));
    }
    // Only the ids are compared. Two empty optionals are equal, so taking a scene from nobody
    // writes nothing, and neither does the same id with a different name.
    BOOST_OUTCOME_TRY(auto current, w.query_value<std::optional<std::string>>(
                                        "SELECT assignee_id FROM scenes /*all*/ WHERE id = ?1", scene_id));
    // Giving it again to whoever has it keeps who gave it and when.
    if (current == id) return success();
    BOOST_OUTCOME_TRY(auto by, authors::signer(w));
    BOOST_OUTCOME_TRY(w.execute("UPDATE scenes SET assignee_id = ?1, assignee_name = ?2, assigned_by = ?3, "
                                "assigned_at = ?4 WHERE id = ?5",
                                id, name, by, db::now(), scene_id));
    return success();
  });
}

}  // namespace quorvella_core::bell
