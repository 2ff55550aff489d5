#pragma once
// Canvas writes: batches of operations on nodes and notes, and the writes outside them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/model.hpp"
#include "core/canvas/ops.hpp"
#include "core/canvas/rows.hpp"
#include "core/db/conn.hpp"
#include "core/error/error.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::canvas::write {

// What a batch did besides its rows.
struct Applied {
  // Runs whose pictures the batch liked by placing them, each once, in the order first liked.
  std::vector<std::string> liked_runs;
  // The canvas's revision after the batch.
  std::int64_t revision = 0;
  // A picture was liked, or a note on a picture was made, changed or deleted.
  bool pictures_changed = false;
};

// A refusal the person reads.
Error rejected(std::string_view message);

// Note text without surrounding white space: 1 to 4000 characters. Nothing left is refused with
// `empty`, so replies can say what they lack.
Result<std::string> check_text(std::string_view text, std::string_view empty = "A note needs some words");

// Applies the batch to the canvas of the film in one unit of work on the writer, all or nothing,
// with one new revision (none for an empty batch or a viewer's). An undo (a tag with a base) is
// refused when another origin touched one of its ids since the base, or when the kept history no
// longer reaches back to it.
Result<Applied> canvas_apply_as(const db::Db& db, std::string_view project_id, std::string_view canvas_id,
                                std::span<const ops::CanvasOp> batch, const rows::BatchTag& tag);

// Where a note sticks: (canvas, node, picture), exactly one of canvas and picture set.
struct Anchor {
  std::optional<std::string> canvas_id;
  std::optional<std::string> node_id;
  std::optional<std::string> image_id;
};

enum class WriteMode { insert, update, revive };

// The state of one batch, handed to each operation in turn.
class Apply {
 public:
  Apply(const db::Connection& c, std::string project_id, std::string canvas_id, std::optional<std::string> kind);

  Result<void> op(const ops::CanvasOp& op);

  // The live node with the id on this canvas.
  Result<model::CanvasNode> node(std::string_view id);
  // The parent a node of the kind may go under (none without a parent id); with the node's own
  // id, also that the parent is not the node or inside it.
  Result<std::optional<model::CanvasNode>> check_parent(model::NodeKind kind, const std::optional<std::string>& parent_id,
                                                        const std::optional<std::string>& own_id);
  Result<void> check_node(const model::CanvasNode& node, const std::optional<model::CanvasNode>& parent,
                          const std::optional<std::string>& own_id, bool picture_changed);
  // Likes the picture a card places, unless it is liked already.
  Result<void> take_image(std::string_view image_id);
  static Result<void> check_not_in_shot(const db::Connection& c, const model::CanvasNode& shot,
                                        std::string_view image_id, const std::optional<std::string>& own_id);
  Result<void> write_node(const model::CanvasNode& node, WriteMode mode);

  // The live note with the id of this film, on this canvas unless it is on a picture.
  Result<model::Note> note(std::string_view id);
  Result<Anchor> anchor(const std::optional<std::string>& node_id, const std::optional<std::string>& image_id,
                        double x, double y);

  const db::Connection& c;
  const std::string project_id;
  const std::string canvas_id;
  // The canvas folder's kind; none for the film canvas.
  const std::optional<std::string> kind;
  // The batch's time, taken once.
  const std::string now;
  std::vector<std::string> liked_runs;
  bool pictures_changed = false;

 private:
  Result<void> create(const ops::NewNode& n);
  Result<void> update(const std::string& id, const ops::NodePatch& p);
  Result<void> remove(const std::string& id);
  Result<void> note_create(const ops::NewNote& n);
  Result<void> note_update(const std::string& id, const ops::NotePatch& p);
  Result<void> note_delete(const std::string& id);
};

// The setting that holds one person's camera on one canvas: "canvas_camera:{user}:{canvas}";
// with an empty canvas id, the prefix of all of that person's cameras.
std::string camera_key(std::string_view user_id, std::string_view canvas_id);

// Saves this person's view state of a canvas: its "view" member as this computer's camera, the
// rest merged into their synced row (a null member removes one). A viewer may keep a camera of
// a canvas of the film never made here.
Result<void> canvas_set_state(const db::Db& db, std::string_view project_id, std::string_view canvas_id,
                              const boost::json::value& state);

// Inside the caller's unit of work: gives the cameras of one person to another, keeping the
// other's where both have one. Nothing happens when they are the same person.
Result<void> move_cameras(const db::Connection& c, std::string_view from_user, std::string_view to_user);

// Once per database, when it opens: copies this person's saved cameras (the "view" member of
// their `canvas_views` rows) into this computer's settings, keeping cameras already there.
Result<void> adopt_cameras(const db::Connection& c);

// Inside the caller's unit of work: marks every live card showing the picture deleted and
// raises the revision of each canvas that lost cards, in canvas id order, recording the tag and
// the removed cards' ids. A picture on no canvas gives an empty list and writes nothing.
Result<std::vector<model::CanvasRev>> remove_cards(const db::Connection& c, std::string_view image_id,
                                                   const rows::BatchTag& tag);

// A picture after a like or unlike, with the cards unliking took off the canvases.
struct Liked {
  models::Image image;
  std::vector<model::CanvasRev> revs;
};
// Liking stamps `liked_at` anew; unliking clears it and removes every card showing the
// picture, in the same unit of work. Not in the film: NotFound "image {id} in this project".
Result<Liked> set_liked(const db::Conn& c, std::string_view project_id, std::string_view image_id, bool liked);

}  // namespace quorvella_core::canvas::write
