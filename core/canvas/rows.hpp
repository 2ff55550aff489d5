#pragma once
// Where rows of the canvas tables become records, and where a canvas gets a new revision.
// Nothing here opens a unit of work: callers pass the connection they hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/canvas/model.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::canvas::rows {

// What every canvas write carries besides its operations.
struct BatchTag {
  // The revision an undo was computed against.
  std::optional<std::int64_t> base;
  // The origin label of the write: "you", "assistant" or "system"; "pull" when the sync apply
  // records what a pull changed.
  std::string origin;
  // The page's id of the write, so the window that sent it can drop its own echo.
  std::optional<std::string> op_id;
};

// A whole `canvas_nodes` row by column name. Data that is not JSON reads as an empty object;
// an approval needs both its picture and its time.
Result<model::CanvasNode> node_row(const db::Row& row);
// The columns `node_row` and `note_row` read, in the order they read them: a row of only these
// finds each column at once instead of searching past the ones nobody reads.
inline constexpr const char* node_columns =
    "id, canvas_id, kind, parent_id, image_id, x, y, w, h, z, name, folded, data_json, approved_image_id, "
    "approved_at, approved_by, approved_name";
inline constexpr const char* note_columns =
    "id, canvas_id, node_id, image_id, x, y, text, author, author_id, done_at, created_at, updated_at, parent_id";
// A whole `notes` row by column name; signing, replies and `unread` are the readers'.
Result<model::Note> note_row(const db::Row& row);

// The live nodes of a canvas by `z`, then id.
Result<std::vector<model::CanvasNode>> nodes_of(const db::Connection& c, std::string_view canvas_id);
// The live node or note with the id, on any canvas or film; a note comes with its film id.
Result<std::optional<model::CanvasNode>> load_node(const db::Connection& c, std::string_view id);
Result<std::optional<std::pair<std::string, model::Note>>> load_note(const db::Connection& c, std::string_view id);

// "Shot {n}": the place of the live shot with this id among the live shots of its own canvas
// under the same parent, by `z`, then id, from 1; none when the id is not a live shot.
Result<std::optional<std::string>> shot_label(const db::Connection& c, std::string_view shot_id);

// The folders whose pictures a canvas of the folder shows: a scene itself, an asset and its live
// variants; none for any other kind.
Result<std::vector<std::string>> own_folders(const db::Connection& c, std::string_view folder_id,
                                             std::string_view kind);
// Liked, visible pictures of the folders with no live card on the canvas, newest like first.
Result<std::vector<std::string>> inbox_of(const db::Connection& c, std::string_view project_id,
                                          std::span<const std::string> folders, std::string_view canvas_id);
// The picture of the shot's cover card: the card its data's "cover" names while it is a visible
// card of the shot, else its first visible card.
Result<std::optional<std::string>> frame_of(const db::Connection& c, const model::CanvasNode& shot);
// Keeps an approval only while it is its shot's cover, filling `mine` and the photo.
Result<void> approvals(const db::Connection& c, std::vector<model::CanvasNode>& nodes);

// The canvas's revision: its column or its newest history row, whichever is higher (a pull can
// lower the column).
Result<std::int64_t> revision(const db::Connection& c, std::string_view canvas_id);

// Gives the canvas the revision after `revision`, records it with the tag and the touched ids,
// keeps the newest 500 revisions, and answers the new revision.
Result<std::int64_t> bump(const db::Connection& c, std::string_view canvas_id, const BatchTag& tag,
                          std::span<const std::string> touched);

}  // namespace quorvella_core::canvas::rows
