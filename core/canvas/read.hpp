#pragma once
// Reading canvases for the page and the assistant. Nothing here writes but the canvas row a
// first read makes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/model.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::authors {
struct Signing;
}

namespace quorvella_core::canvas::read {

// "cnv_" followed by the scene's id, or by the film's for the film canvas.
std::string canvas_id_for(std::string_view project_id, const std::optional<std::string>& scene_id);

// The whole canvas of the film (no scene) or of a scene or asset. The first read by somebody
// who may edit makes the canvas row; the rest is read on one snapshot, so the revision, nodes,
// notes and windows agree. A variant has no canvas of its own.
Result<model::CanvasDoc> canvas_get(const db::Conn& c, std::string_view project_id,
                                    const std::optional<std::string>& scene_id);

// `canvas_get` on the writer the caller holds: the row is made and the document read on that
// one connection, so whatever the caller reads next on it agrees with the document.
Result<model::CanvasDoc> canvas_get_held(const db::Connection& w, std::string_view project_id,
                                         const std::optional<std::string>& scene_id);

// One window per live scene of the film, by position, then code in natural order: four queries
// whatever the number of scenes.
Result<std::vector<model::SceneWindow>> scene_windows(const db::Connection& c, std::string_view project_id);

// Gives every note its signed replies, oldest first, and whether this person has an unread
// notification about its thread. Every read comes first, so a failure changes no note.
Result<void> threads(const db::Connection& c, std::vector<model::Note>& notes, const authors::Signing& signing);

// For each picture, in the given order, where the film's canvases show it, its open notes and
// the asset and variant folders that lock it. One picture not of the film refuses the whole call.
Result<std::vector<model::ImageUse>> image_uses(const db::Db& db, std::string_view project_id,
                                                const std::vector<std::string>& image_ids);
// The top-level notes on each picture, in the given order, signed and with their threads.
Result<std::vector<model::Note>> image_notes(const db::Db& db, std::string_view project_id,
                                             const std::vector<std::string>& image_ids);
// The cover of each shot of the scene's strip, labelled by the shot's place in the strip; shots
// without a cover keep their number. A scene without a canvas has none.
Result<std::vector<model::ShotCover>> scene_shot_covers(const db::Db& db, std::string_view project_id,
                                                        std::string_view scene_id);
// Whether the node is live on that canvas.
Result<bool> node_on(const db::Db& db, std::string_view canvas_id, std::string_view node_id);
// Where under the parent a card sits: a group's name ("Group" when blank), "Shot {n}" for a
// shot numbered among its siblings on its canvas, else "Canvas".
Result<std::string> place_label(const db::Connection& c, const std::optional<std::string>& parent_id);

}  // namespace quorvella_core::canvas::read
