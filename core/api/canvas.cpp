/*
 * Serves the canvas, its notes, the notifications and a few scene and shot actions, each as a
 * guarded call into the module that does the work. Reads pass straight through. Changes that other
 * views must see send their events after the write has succeeded, so a refused or failed change
 * announces nothing. The longest path is canvas_apply: it checks the rights for the whole batch,
 * first for nodes and then for notes, writes it in one call, and then announces the liked runs and
 * the new revision.
 */
#include "core/api/canvas.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <variant>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/authors/authors.hpp"
#include "core/bell/lead.hpp"
#include "core/bell/replies.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/ops.hpp"
#include "core/canvas/write.hpp"
#include "core/common/text.hpp"
#include "core/context/file.hpp"
#include "core/db/db.hpp"
#include "core/reads/read.hpp"
#include "core/repo/scenes.hpp"
#include "core/sharing/rights.hpp"
#include "core/view/view.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;
namespace ops = canvas::ops;
using authors::NoteChange;

namespace {

// A film-wide canvas change made by this person.
void film_canvases(const Core& core, std::string_view project_id, const std::optional<std::string>& op_id) {
  // The two empty places are the canvas and its revision, which canvas_apply fills in when it
  // knows them. Leaving them out makes the event speak of the film rather than of one canvas.
  core.hub.send(ev::CanvasChanged{std::string(project_id), std::nullopt, std::nullopt, std::string(sync::you), op_id});
}

// Creating, updating and deleting nodes are what need edit and Development rights in canvas_apply.
// A new kind of operation that touches nodes has to be added here, or it will pass without them.
bool is_node_op(const ops::CanvasOp& op) {
  return std::holds_alternative<ops::Create>(op) || std::holds_alternative<ops::Update>(op) ||
         std::holds_alternative<ops::Delete>(op);
}

// A note the batch names, as stored in the film, deleted or not.
struct StoredNote {
  std::string text;
  authors::Who who;
};

// Every note of the film the batch names, read at once with one signing of the film: the checks
// of a long batch cost a few reads, not several per note.
Result<std::map<std::string, StoredNote, std::less<>>> stored_notes(const db::Connection& r,
                                                                    std::string_view project_id,
                                                                    std::span<const ops::CanvasOp> batch) {
  std::map<std::string, StoredNote, std::less<>> out;
  boost::json::array ids;
  for (const ops::CanvasOp& op : batch) {
    // Creates are looked up too, because a create may carry the id of a note that is already
    // stored, and note_rules treats that differently from a new one.
    if (std::holds_alternative<ops::NoteCreate>(op) || std::holds_alternative<ops::NoteUpdate>(op) ||
        std::holds_alternative<ops::NoteDelete>(op)) {
      ids.emplace_back(ops::id_of(op));
    }
  }
  // A batch that names no notes, such as one that only moves nodes, costs no query.
  if (ids.empty()) return out;
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
  // The ids travel as one JSON array in one parameter, so the statement stays the same for 2 ids
  // or 2,000. An id named twice in the batch still gives one row.
  BOOST_OUTCOME_TRY(auto rows, reads::all(r,
                                          "SELECT id, text, author, author_id FROM notes /*all*/ WHERE project_id = ?1 "
                                          "AND id IN (SELECT value FROM json_each(?2))",
                                          reads::columns<std::string, std::string, std::string, std::optional<std::string>>,
                                          project_id, quorvella_base::json::write(ids)));
  // When none of the ids is stored, as in a batch of brand-new notes, the signing need not be
  // read.
  if (rows.empty()) return out;
  BOOST_OUTCOME_TRY(auto signing, authors::signing(r, project_id));
  for (Row& row : rows) {
    auto& [id, text, author, author_id] = row;
    // Only the id and the text are moved out of the row; author and author_id are still needed to
    // work out who wrote the note.
    out.emplace(std::move(id), StoredNote{std::move(text), signing.who(r, author, author_id)});
  }
  return out;
}

// The rule a note's change falls under: its words only when they differ once trimmed.
NoteChange update_rule(const StoredNote& stored, const ops::NoteUpdate& u) {
  // Without new words the change can't be an edit of them. With words, a stored "Cut here" against
  // " Cut here " is Other, and against "Cut there" it is Edit.
  if (!u.set.text) return NoteChange::Other;
  return common::text::trim(stored.text) == common::text::trim(*u.set.text) ? NoteChange::Other : NoteChange::Edit;
}

// Judges the batch against the notes as stored before it, and stops at the first refusal. A note
// the batch itself creates is therefore not found by a later update or delete in the same batch;
// its rule was applied at the create. An update or delete of an id the film doesn't hold meets no
// rule here.
Result<void> note_rules(const db::Connection& r, std::string_view project_id, std::span<const ops::CanvasOp> batch) {
  BOOST_OUTCOME_TRY(auto signer, authors::signer(r));
  BOOST_OUTCOME_TRY(auto stored, stored_notes(r, project_id, batch));
  // The pointer leads into `stored`, which is not changed after this, so it stays good for the
  // whole loop.
  auto find = [&](const std::string& id) -> const StoredNote* {
    const auto it = stored.find(id);
    return it == stored.end() ? nullptr : &it->second;
  };
  for (const ops::CanvasOp& op : batch) {
    if (const auto* c = std::get_if<ops::NoteCreate>(&op)) {
      if (const StoredNote* old = find(c->note.id)) {
        // Writing a note of that id again, deleted or not, is removing the old one.
        BOOST_OUTCOME_TRY(authors::may(r, project_id, old->who, NoteChange::Delete));
      } else if (c->note.author_id && (!signer || *signer != *c->note.author_id)) {
        // Reached when a new note carries an author id that isn't this person's, or carries one
        // while there is no signer. Writing in another's name takes the right to edit; a note
        // without an author id, or with one's own, does not.
        BOOST_OUTCOME_TRY(sharing::may_edit(r, project_id));
      }
    } else if (const auto* u = std::get_if<ops::NoteUpdate>(&op)) {
      if (const StoredNote* old = find(u->id)) {
        BOOST_OUTCOME_TRY(authors::may(r, project_id, old->who, update_rule(*old, *u)));
      }
    } else if (const auto* d = std::get_if<ops::NoteDelete>(&op)) {
      if (const StoredNote* old = find(d->id)) {
        BOOST_OUTCOME_TRY(authors::may(r, project_id, old->who, NoteChange::Delete));
      }
    }
  }
  return success();
}

}  // namespace

Answer<canvas::model::CanvasDoc> canvas_get(const Core& core, std::string_view project_id,
                                            const std::optional<std::string>& scene_id) {
  return guarded([&]() -> Answer<canvas::model::CanvasDoc> {
    return answer(canvas::read::canvas_get(core.db, project_id, scene_id));
  });
}

Answer<std::vector<canvas::model::ImageUse>> image_uses(const Core& core, std::string_view project_id,
                                                        const std::vector<std::string>& image_ids) {
  return guarded([&]() -> Answer<std::vector<canvas::model::ImageUse>> {
    return answer(canvas::read::image_uses(core.db, project_id, image_ids));
  });
}

Answer<std::vector<canvas::model::Note>> image_notes(const Core& core, std::string_view project_id,
                                                     const std::vector<std::string>& image_ids) {
  return guarded([&]() -> Answer<std::vector<canvas::model::Note>> {
    return answer(canvas::read::image_notes(core.db, project_id, image_ids));
  });
}

Answer<std::vector<canvas::model::ShotCover>> scene_shot_covers(const Core& core, std::string_view project_id,
                                                                std::string_view scene_id) {
  return guarded([&]() -> Answer<std::vector<canvas::model::ShotCover>> {
    return answer(canvas::read::scene_shot_covers(core.db, project_id, scene_id));
  });
}

// Unlike canvas_apply, this sends no event and answers no revision.
Answer<void> canvas_set_state(const Core& core, std::string_view project_id, std::string_view canvas_id,
                              const boost::json::value& state) {
  return guarded(
      [&]() -> Answer<void> { return answer(canvas::write::canvas_set_state(core.db, project_id, canvas_id, state)); });
}

// Checks the rules without writing. canvas_apply calls it on the full batch, so one forbidden note
// stops the others from being written too.
Answer<void> may_change_notes(const Core& core, std::string_view project_id, std::span<const ops::CanvasOp> ops) {
  return guarded([&]() -> Answer<void> {
    // The reader goes back when this returns, before any write starts.
    auto r = core.db.read();
    return answer(note_rules(*r, project_id, ops));
  });
}

Answer<std::int64_t> canvas_apply(const Core& core, std::string_view project_id, std::string_view canvas_id,
                                  std::span<const ops::CanvasOp> ops, const std::optional<std::string>& op_id,
                                  std::optional<std::int64_t> base) {
  return guarded([&]() -> Answer<std::int64_t> {
    // One node operation is enough to put the batch under these checks. A batch of notes alone
    // skips them and is held to the note rules only, so someone without edit rights may still be
    // allowed to write notes.
    if (std::any_of(ops.begin(), ops.end(), is_node_op)) {
      BOOST_OUTCOME_TRY(may_edit(core, project_id));
      BOOST_OUTCOME_TRY(bool dev, answer(context::has_development(core.db, project_id)));
      if (!dev) return Sentence{"Without Development access the canvas is read-only"};
    }
    BOOST_OUTCOME_TRY(may_change_notes(core, project_id, ops));
    // `base` is handed on as it came, and `op_id` goes into both the stored batch and the events
    // below, so the two can be matched.
    BOOST_OUTCOME_TRY(auto applied, answer(canvas::write::canvas_apply_as(
                                        core.db, project_id, canvas_id, ops,
                                        canvas::rows::BatchTag{base, std::string(sync::you), op_id})));
    const std::string film(project_id);
    for (const std::string& run : applied.liked_runs) core.hub.send(ev::RunChanged{film, run});
    core.hub.send(ev::CanvasChanged{film, std::string(canvas_id), applied.revision, std::string(sync::you), op_id});
    // The event above names one canvas only. When the batch also touched liked runs, a film-wide
    // event follows with the same op_id, so views of other canvases hear of it.
    if (!applied.liked_runs.empty()) film_canvases(core, project_id, op_id);
    return applied.revision;
  });
}

Answer<boost::json::object> get_view_state(const Core& core) {
  return guarded([&]() -> Answer<boost::json::object> { return answer(view::get(core.db)); });
}

Answer<void> patch_view_state(const Core& core, const boost::json::object& changes) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(answer(view::patch(core.db, changes)));
    return quorvella_base::outcome::success();
  });
}

Answer<canvas::model::Note> note_reply(const Core& core, std::string_view project_id, std::string_view note_id,
                                       std::string_view text) {
  return guarded([&]() -> Answer<canvas::model::Note> {
    BOOST_OUTCOME_TRY(auto reply, answer(bell::reply(core.db, project_id, note_id, text)));
    // Sent once the reply is stored; a refused reply returns on the line above and the page is not
    // told.
    notes_changed(core, project_id);
    return reply;
  });
}

Answer<canvas::model::Note> note_reply_edit(const Core& core, std::string_view project_id, std::string_view reply_id,
                                            std::string_view text) {
  return guarded([&]() -> Answer<canvas::model::Note> {
    BOOST_OUTCOME_TRY(auto reply, answer(bell::reply_edit(core.db, project_id, reply_id, text)));
    notes_changed(core, project_id);
    return reply;
  });
}

Answer<void> note_reply_delete(const Core& core, std::string_view project_id, std::string_view reply_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(answer(bell::reply_delete(core.db, project_id, reply_id)));
    notes_changed(core, project_id);
    return quorvella_base::outcome::success();
  });
}

Answer<std::vector<bell::Item>> notifications(const Core& core) {
  return guarded([&]() -> Answer<std::vector<bell::Item>> { return answer(bell::list(core.db)); });
}

Answer<void> notifications_read(const Core& core, const std::optional<std::vector<std::string>>& ids) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(auto films, answer(bell::read(core.db, ids)));
    // Nothing was newly read, so there is nothing to refresh. Otherwise one event goes out for the
    // notifications and one for each film that bell::read answered.
    if (films.empty()) return quorvella_base::outcome::success();
    core.hub.send(ev::NotificationsChanged{});
    for (const std::string& film : films) film_canvases(core, film, std::nullopt);
    return quorvella_base::outcome::success();
  });
}

Answer<void> thread_opened(const Core& core, std::string_view project_id, std::string_view thread_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(auto marked, answer(bell::read_thread(core.db, project_id, thread_id)));
    // Opening a thread with nothing to mark stays silent, so opening it over and over doesn't make
    // the page reload each time.
    if (marked == 0) return quorvella_base::outcome::success();
    core.hub.send(ev::NotificationsChanged{});
    film_canvases(core, project_id, std::nullopt);
    return quorvella_base::outcome::success();
  });
}

Answer<std::optional<std::pair<std::string, std::string>>> notification_banner(const Core& core,
                                                                               std::string_view notification_id) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  return guarded([&]() -> Answer<Pair> {
    BOOST_OUTCOME_TRY(auto banner, answer(bell::banner(core.db, notification_id)));
    // A notification without a banner is an empty answer, not a failure.
    if (!banner) return Pair{};
    return Pair{std::pair{std::move(banner->title), std::move(banner->body)}};
  });
}

Answer<void> approve_shot(const Core& core, std::string_view project_id, std::string_view shot_id, bool approve) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(answer(bell::approve(core.db, project_id, shot_id, approve)));
    film_canvases(core, project_id, std::nullopt);
    return quorvella_base::outcome::success();
  });
}

Answer<models::Scene> assign_scene(const Core& core, std::string_view project_id, std::string_view scene_id,
                                   const std::optional<std::string>& person_id,
                                   const std::optional<std::string>& name) {
  return guarded([&]() -> Answer<models::Scene> {
    std::optional<bell::Person> person;
    // The id decides: without one the person stays empty and a given name is ignored, while an id
    // without a name is passed on with an empty name.
    if (person_id) person = bell::Person{*person_id, name.value_or("")};
    BOOST_OUTCOME_TRY(answer(bell::assign(core.db, project_id, scene_id, person)));
    // Announced before the read back: the assignment stands even when that read fails.
    core.hub.send(ev::ScenesChanged{std::string(project_id)});
    return answer(repo::scenes::get_scene(core.db, project_id, scene_id));
  });
}

}  // namespace quorvella_core::api
