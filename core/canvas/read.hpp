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

// One window per live scene of the film, by position, then code in natural order: four queries
// whatever the number of scenes.
Result<std::vector<model::SceneWindow>> scene_windows(const db::Connection& c, std::string_view project_id);

// Gives every note its signed replies, oldest first, and whether this person has an unread
// notification about its thread. Every read comes first, so a failure changes no note.
Result<void> threads(const db::Connection& c, std::vector<model::Note>& notes, const authors::Signing& signing);

}  // namespace quorvella_core::canvas::read
