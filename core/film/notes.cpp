// The add_note tool: a sticky note signed "Assistant", pinned to a picture's centre or put in
// free space on a scene's canvas.
#include <array>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/summary.hpp"
#include "core/canvas/write.hpp"
#include "core/common/ids.hpp"
#include "core/db/tx.hpp"
#include "core/film/args.hpp"
#include "core/film/film.hpp"
#include "core/film/queued.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/repo/images.hpp"
#include "core/repo/scenes.hpp"
#include "core/store/hash.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_core::film {

namespace json = boost::json;
namespace ops = canvas::ops;

namespace {

// A text that isn't empty; anything else is no target.
std::optional<std::string> target(const json::value& a, std::string_view key) {
  // An empty text counts as not given, so a call with an empty image_id and a filled scene_code
  // still names exactly one target.
  std::optional<std::string> t = args::text(a, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

}  // namespace

// Settles the note's id first, then its target, then writes it as a batch of one operation and
// announces the change. Each failing step returns before the write, so a refused call leaves no
// note and sends no event.
Result<json::value> Film::add_note(std::string_view project, const json::value& a,
                                   const std::optional<std::string>& call_id) const {
  const std::optional<std::string> text = args::text(a, "text");
  if (!text || quorvella_base::unicode::trim(*text).empty()) return Error::rejected("pass text");
  // The same call always names the same note, so a call cut off after its note was written finds it.
  const std::string note_id = call_id ? "note_" + store::hash(*call_id).substr(0, 32) : common::new_id("note");
  BOOST_OUTCOME_TRY(const bool exists,
                    db_.read()->query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM live_notes WHERE id = ?1 AND project_id = ?2)", note_id, project));
  // A note already there is answered before the targets are looked at, with no second write or
  // event; this answer carries no "on".
  if (exists) return json_result(json::object{{"note_id", note_id}, {"ok", true}});
  const std::optional<std::string> image_id = target(a, "image_id");
  const std::optional<std::string> scene_code = target(a, "scene_code");
  // Equal means both were given or neither was; either way there is no single place for the note.
  if (image_id.has_value() == scene_code.has_value()) {
    return Error::rejected("pass image_id or scene_code, one of them");
  }

  ops::NewNote note;
  note.id = note_id;
  note.text = *text;
  note.author = "Assistant";
  std::string canvas;
  std::string on;
  if (image_id) {
    BOOST_OUTCOME_TRY(auto image, repo::images::get_image_in_project(db_, project, *image_id));
    std::optional<std::string> scene;
    // A picture without a scene, one whose scene is not found and one in a folder of another kind
    // all leave `scene` empty, and the canvas is then looked up without a scene. Any other failure
    // of the lookup ends the call, so that a read error isn't taken for a missing scene.
    if (image.scene_id) {
      Result<models::Scene> folder = repo::scenes::get_scene(db_, project, *image.scene_id);
      if (!folder && !folder.error().is(Error::Kind::NotFound)) return std::move(folder).error();
      if (folder && folder.value().kind == "scene") scene = folder.value().id;
    }
    BOOST_OUTCOME_TRY(canvas, canvas::summary::canvas_id(db_, project, scene));
    note.image_id = *image_id;
    // Half of the width and half of the height: a note with an image_id is placed relative to its
    // picture, while the branch below gives a position on the canvas itself.
    note.x = 0.5;
    note.y = 0.5;
    on = "image " + *image_id;
  } else {
    BOOST_OUTCOME_TRY(auto scene, canvas::summary::scene_by_code(db_, project, *scene_code));
    BOOST_OUTCOME_TRY(auto doc, canvas::read::canvas_get(db_, project, scene.id));
    // The spot is worked out from the document just read, and the note goes to that same
    // document's id.
    std::tie(note.x, note.y) = canvas::summary::free_spot(doc);
    canvas = doc.id;
    on = fmt::format("{}'s canvas", scene.code);
  }

  // `note` is moved away here; the answer below uses `note_id`, which is a copy of its own.
  const std::array<ops::CanvasOp, 1> batch{ops::NoteCreate{std::move(note)}};
  BOOST_OUTCOME_TRY(auto applied, canvas::write::canvas_apply_as(
                                      db_, project, canvas, batch,
                                      canvas::rows::BatchTag{std::nullopt, std::string(sync::assistant), std::nullopt}));
  // Sent only once the batch has been applied, since the event carries the revision the write
  // produced.
  hub_.send(hub::events::CanvasChanged{std::string(project), canvas, applied.revision, std::string(sync::assistant),
                                       std::nullopt});
  if (applied.pictures_changed) hub_.send(hub::AppEvent::canvases(std::string(project)));
  return json_result(json::object{{"note_id", note_id}, {"ok", true}, {"on", on}});
}

}  // namespace quorvella_core::film

namespace quorvella_core::film::tools {

ToolTask add_note(const Film& f, const Call& call) {
  // The job borrows `f` and `call` by reference, which holds because this coroutine stays
  // suspended until the job has finished. It goes through the writes queue, unlike the read tools.
  auto job = [&]() -> Result<json::value> { return f.add_note(call.scope.project, call.args, call.call_id); };
  co_return co_await queued(f.writes(), job);
}

}  // namespace quorvella_core::film::tools
