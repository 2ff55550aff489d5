/*
 * Puts trashed items of a project back by clearing their deleted_at or hidden_at marks.
 * restore_trash picks a path by the kind string, and the Restored it returns tells the caller
 * which runs, folders, canvas, chats, documents or video to refresh. Batches and loose images
 * first bring back the scene or folder they sit in through scene_back, then their own rows in a
 * later step. Where one delete marked several rows with one stamp, the restore matches on that
 * stamp, so rows deleted at another time stay deleted. restore_project stands apart, as it acts on
 * the project itself and checks its owner.
 */
#include "core/repo/trash.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/db/tx.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/tombstone/mark.hpp"

namespace quorvella_core::repo::trash {

using Text = std::optional<std::string>;

// ---- restoring ----

namespace {

// Shared by the folder path, an images key with no bar, and a kind that restore_trash doesn't
// know.
constexpr const char* gone = "That isn't in Trash anymore";

// A refusal of the Undo of a scene, worded for the Trash.
Error for_the_trash(Error e) {
  // Only a Rejected error carries a sentence meant for the person; database and other errors pass
  // through unchanged.
  if (!e.is(Error::Kind::Rejected)) return e;
  std::string sentence = *e.text();
  // Each pass searches from the start again. It ends because the replacement doesn't contain the
  // phrase searched for: "Rename it, then Undo." becomes "Rename it, then Restore." and the next
  // find fails.
  for (std::size_t at; (at = sentence.find("then Undo.")) != std::string::npos;)
    sentence.replace(at, std::string_view("then Undo.").size(), "then Restore.");
  return Error::rejected(std::move(sentence));
}

// Returns the ids that scenes::restore_scene reports. It takes the Conn rather than an open
// transaction, so callers here run it outside their own atomic blocks.
Result<std::vector<std::string>> scene_for_the_trash(const db::Conn& c, std::string_view project_id,
                                                     std::string_view scene_id) {
  auto back = scenes::restore_scene(c, project_id, scene_id);
  if (!back) return for_the_trash(std::move(back).error());
  return std::move(back).value();
}

// False for errors that don't come from the database, so the test can be made on whatever
// unmark_folder returns.
bool constraint_failed(const Error& e) { return e.db() && e.db()->constraint_failed(); }

}  // namespace

// Takes a bare connection, so the caller must supply the transaction. Both callers wrap it in
// c.atomic, which keeps the unmarks of a whole chain in one unit.
Result<void> restore_folder(const db::Connection& c, std::string_view project_id, std::string_view folder_id) {
  // The folder, then the marked asset a variant needs (or the list would never show it), each
  // with its own stamp; put back from the top down. Rows pulled from another computer can make
  // a chain of parents that comes back on itself: it ends where it repeats.
  struct Marked {
    std::string id, code, stamp;
  };
  // Filled from the asked folder upwards, so the topmost parent is last.
  std::vector<Marked> chain;
  std::string id(folder_id);
  for (;;) {
    BOOST_OUTCOME_TRY(auto found, read::one(c,
                                             "SELECT code, kind, parent_id, deleted_at FROM scenes /*all*/ WHERE id = "
                                             "?1 AND project_id = ?2 AND kind <> 'scene'",
                                             read::columns<std::string, std::string, Text, Text>, id, project_id));
    // Reached for an unknown id, a row of another project or a plain scene. It applies to a parent
    // on a later turn too, and then nothing of the chain is restored.
    if (!found) return Error::rejected(gone);
    auto [code, kind, parent, stamp] = std::move(*found);
    // A folder that isn't marked ends the climb. On the first turn the chain is then still empty,
    // so restoring a folder that is already back succeeds and changes nothing.
    if (!stamp) break;
    chain.push_back({id, std::move(code), std::move(*stamp)});
    // Only a variant climbs to its parent; any other kind comes back alone.
    if (kind != "variant" || !parent) break;
    // With variants A and B naming each other as parent, starting at A the chain becomes A, B. B's
    // parent A is already in it, so the climb stops, and B is unmarked before A.
    if (std::any_of(chain.begin(), chain.end(), [&](const Marked& m) { return m.id == *parent; })) break;
    BOOST_OUTCOME_TRY(
        auto marked,
        c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM scenes /*all*/ WHERE id = ?1 AND deleted_at IS NOT "
                            "NULL)",
                            *parent));
    // A live parent needs no restoring, and a parent id with no row gives false as well, so both
    // end the climb here.
    if (!marked) break;
    id = std::move(*parent);
  }
  // Walked in reverse, so a parent is live again before the variant under it.
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    auto back = tombstone::unmark_folder(c, at->id, at->stamp);
    // A failed constraint here is told to the person as a clash of names, using the code of the
    // folder that failed, which may be a parent of the one asked for. Other errors go on to the
    // line below as they are.
    if (!back && constraint_failed(back.error()))
      return Error::rejected(fmt::format("{} already exists. Rename it, then Restore.", at->code));
    BOOST_OUTCOME_TRY(std::move(back));
  }
  return success();
}

// Brings back the scene or folder that holds some images, if it is marked as deleted. The result
// lists the runs that came back with a scene; it is empty when there is no folder, when the folder
// is live or unknown, and when it is not a scene.
Result<std::vector<std::string>> scene_back(const db::Conn& c, std::string_view project_id,
                                            const std::optional<std::string>& folder_id) {
  if (!folder_id) return std::vector<std::string>{};
  std::optional<std::string> kind;
  {
    // The block ends the reader's life before either restore below starts to write.
    auto r = c.read();
    BOOST_OUTCOME_TRY(
        kind, r->query_optional<std::string>("SELECT kind FROM scenes /*all*/ WHERE id = ?1 AND deleted_at IS NOT NULL",
                                             *folder_id));
  }
  if (!kind) return std::vector<std::string>{};
  // A scene brings runs back with it and reports them, while a folder restores only its own chain
  // of rows.
  if (*kind == "scene") return scene_for_the_trash(c, project_id, *folder_id);
  BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) { return restore_folder(tx.connection(), project_id, *folder_id); }));
  return std::vector<std::string>{};
}

namespace {

// The folder comes back first, in a unit of its own: it stays back when the second step fails.
Result<Restored> restore_batch(const db::Conn& c, std::string_view project_id, std::string_view run_id) {
  // Two levels of absence: the outer one means no such run in this project, the inner one a run
  // with no scene of its own or through its images. Both are passed on below as no folder, and
  // unhide_run then deals with the run id.
  std::optional<Text> found;
  {
    auto r = c.read();
    // The run's own scene_id wins; only when it is null does the scene of one of its images stand
    // in.
    BOOST_OUTCOME_TRY(found, r->query_optional<Text>(
                                 "SELECT COALESCE(r.scene_id, (SELECT i.scene_id FROM images i WHERE i.run_id = "
                                 "r.id AND i.scene_id IS NOT NULL LIMIT 1)) FROM runs r WHERE r.id = ?1 AND "
                                 "r.project_id = ?2",
                                 run_id, project_id));
  }
  Restored out;
  BOOST_OUTCOME_TRY(out.runs_back, scene_back(c, project_id, found ? std::move(*found) : std::nullopt));
  BOOST_OUTCOME_TRY(images::unhide_run(c, project_id, run_id));
  // Added after the runs that came back with the scene, since the asked run is restored by its own
  // step.
  out.runs_back.emplace_back(run_id);
  out.folders_back = out.canvas_back = true;
  return out;
}

// The key is the hidden_at stamp, a bar, then the scene id, which may be empty. "S1|sc4" means
// images hidden at S1 in sc4; "S1|" means those hidden at S1 with no scene.
Result<Restored> restore_images(const db::Conn& c, std::string_view project_id, std::string_view key) {
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return Error::rejected(gone);
  const std::string stamp(key.substr(0, bar));
  std::optional<std::string> folder;
  // For "S1|" the bar is at 2 and the size is 3, so 3 < 3 fails and the folder stays unset instead
  // of becoming an empty id.
  if (bar + 1 < key.size()) folder = std::string(key.substr(bar + 1));
  // IS rather than = lets an unset folder match rows whose scene_id is null. Images of a run that
  // is itself hidden are left out; they come back with their batch. The same condition serves the
  // SELECT and the UPDATE, so both see the same rows.
  const std::string where =
      "project_id = ?1 AND hidden_at = ?2 AND scene_id IS ?3 AND run_id IN (SELECT id FROM runs WHERE hidden_at IS "
      "NULL)";
  Restored out;
  BOOST_OUTCOME_TRY(out.runs_back, scene_back(c, project_id, folder));
  BOOST_OUTCOME_TRY(auto runs, c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    const db::Connection& k = tx.connection();
    // The run ids must be read before the UPDATE, which clears the hidden_at that the condition
    // matches on.
    BOOST_OUTCOME_TRY(auto ids, runs::first_texts(k, "SELECT DISTINCT run_id FROM images WHERE " + where, project_id,
                                                  stamp, folder));
    BOOST_OUTCOME_TRY(k.execute("UPDATE images SET hidden_at = NULL WHERE " + where, project_id, stamp, folder));
    return ids;
  }));
  out.runs_back.insert(out.runs_back.end(), runs.begin(), runs.end());
  out.folders_back = out.canvas_back = true;
  return out;
}

Result<Restored> restore_note(const db::Conn& c, std::string_view project_id, std::string_view note_id) {
  return c.atomic([&](db::Tx& tx) -> Result<Restored> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto found, read::one(k,
                                             "SELECT node_id, deleted_at FROM notes /*all*/ WHERE id = ?1 AND "
                                             "project_id = ?2 AND deleted_at IS NOT NULL",
                                             read::columns<Text, std::string>, note_id, project_id));
    if (!found) return Error::rejected("That note isn't in Trash anymore");
    auto [node, stamp] = std::move(*found);
    // The note's card comes back only when the same delete took it.
    if (node) {
      BOOST_OUTCOME_TRY(
          k.execute("UPDATE canvas_nodes SET deleted_at = NULL WHERE id = ?1 AND deleted_at = ?2", *node, stamp));
    }
    // The id alone is enough here, as the look-up in the same transaction has already checked the
    // project and the mark.
    BOOST_OUTCOME_TRY(k.execute("UPDATE notes SET deleted_at = NULL WHERE id = ?1", note_id));
    Restored out;
    out.canvas_back = true;
    return out;
  });
}

Result<Restored> restore_video_note(const db::Conn& c, std::string_view project_id, std::string_view note_id) {
  return c.atomic([&](db::Tx& tx) -> Result<Restored> {
    const db::Connection& k = tx.connection();
    // The project is checked through the video the note belongs to.
    BOOST_OUTCOME_TRY(auto found, read::one(k,
                                             "SELECT n.video_id, n.deleted_at FROM video_notes n JOIN videos v ON "
                                             "v.id = n.video_id WHERE n.id = ?1 AND v.project_id = ?2 AND "
                                             "n.deleted_at IS NOT NULL",
                                             read::columns<std::string, std::string>, note_id, project_id));
    if (!found) return Error::rejected("That note isn't in Trash anymore");
    auto [video, stamp] = std::move(*found);
    // Replies come back with their note only when they carry its stamp. If a reply was deleted at
    // S1 and the note later at S2, restoring the note leaves that reply deleted.
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE video_notes SET deleted_at = NULL WHERE deleted_at = ?2 AND (id = ?1 OR "
                  "parent_id = ?1)",
                  note_id, stamp));
    Restored out;
    out.video_back = std::move(video);
    return out;
  });
}

Result<Restored> restore_chat(const db::Conn& c, std::string_view project_id, std::string_view chat_id) {
  return c.atomic([&](db::Tx& tx) -> Result<Restored> {
    const db::Connection& k = tx.connection();
    // A chat can be restored only by the person it belongs to; anyone else gets the same refusal
    // as for a chat that isn't there.
    BOOST_OUTCOME_TRY(auto person, settings::current_user(k));
    BOOST_OUTCOME_TRY(auto stamp, k.query_optional<std::string>(
                                      "SELECT deleted_at FROM conversations /*all*/ WHERE id = ?1 AND project_id = ?2 "
                                      "AND deleted_at IS NOT NULL AND user_id = ?3",
                                      chat_id, project_id, person));
    if (!stamp) return Error::rejected("That chat isn't in Trash anymore");
    // All four statements take the chat as ?1 and the stamp as ?2, so messages deleted before the
    // chat was stay deleted. Steps are found through their turns, whatever the turns' own mark, so
    // it doesn't matter that the turns are cleared first.
    for (const char* sql :
         {"UPDATE conversations SET deleted_at = NULL WHERE id = ?1 AND deleted_at = ?2",
          "UPDATE messages SET deleted_at = NULL WHERE conversation_id = ?1 AND deleted_at = ?2",
          "UPDATE chat_turns SET deleted_at = NULL WHERE conversation_id = ?1 AND deleted_at = ?2",
          "UPDATE chat_steps SET deleted_at = NULL WHERE deleted_at = ?2 AND turn_id IN (SELECT id FROM chat_turns "
          "/*all*/ WHERE conversation_id = ?1)"}) {
      BOOST_OUTCOME_TRY(k.execute(sql, chat_id, *stamp));
    }
    Restored out;
    out.chats_back = true;
    return out;
  });
}

Result<Restored> restore_file(const db::Conn& c, std::string_view project_id, std::string_view file_id) {
  // One statement both tests and restores, so no transaction is needed around it. A count of 0
  // covers an unknown id, another project and a file that isn't deleted.
  BOOST_OUTCOME_TRY(auto changed, c.conn()->execute("UPDATE project_files SET deleted_at = NULL WHERE id = ?1 AND "
                                                    "project_id = ?2 AND deleted_at IS NOT NULL",
                                                    file_id, project_id));
  if (changed == 0) return Error::rejected("That file isn't in Trash anymore");
  Restored out;
  out.documents_back = true;
  return out;
}

}  // namespace

// The meaning of id depends on kind: for "images" it is the stamp and scene key that
// restore_images splits, for the others the id of a row.
Result<Restored> restore_trash(const db::Conn& c, std::string_view project_id, std::string_view kind,
                               std::string_view id) {
  if (kind == "scene") {
    Restored out;
    BOOST_OUTCOME_TRY(out.runs_back, scene_for_the_trash(c, project_id, id));
    out.folders_back = out.canvas_back = true;
    return out;
  }
  if (kind == "folder") {
    BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) { return restore_folder(tx.connection(), project_id, id); }));
    Restored out;
    out.folders_back = out.canvas_back = true;
    return out;
  }
  if (kind == "batch") return restore_batch(c, project_id, id);
  if (kind == "images") return restore_images(c, project_id, id);
  if (kind == "note") return restore_note(c, project_id, id);
  if (kind == "video_note") return restore_video_note(c, project_id, id);
  if (kind == "chat") return restore_chat(c, project_id, id);
  if (kind == "file") return restore_file(c, project_id, id);
  return Error::rejected(gone);
}

Result<void> restore_project(const db::Conn& c, std::string_view project_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto exists,
                      k.query_value<bool>("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1)", project_id));
    // Tests only that the row exists. A project that isn't deleted passes, the UPDATE below
    // matches nothing, and the call still succeeds for its owner.
    if (!exists) return Error::rejected("That project isn't in Trash anymore");
    // Comes after the existence check, so a missing project gets its own sentence, and before the
    // write, so a refusal changes nothing.
    BOOST_OUTCOME_TRY(projects::owner_only(k, project_id));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE projects SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL", project_id));
    return success();
  });
}

}  // namespace quorvella_core::repo::trash
