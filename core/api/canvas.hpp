#pragma once
// Canvases, notes and the bell as the page asks for them: reading a canvas and where pictures
// are used, applying a batch (who may send which operation is checked here, before the write),
// the window's remembered view, note replies, notifications and their banners, and a lead's
// approval and assignment.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/api/core.hpp"
#include "core/bell/bell.hpp"
#include "core/canvas/model.hpp"
#include "core/canvas/ops.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::api {

// No scene: the film canvas.
Answer<canvas::model::CanvasDoc> canvas_get(const Core& core, std::string_view project_id,
                                            const std::optional<std::string>& scene_id);
Answer<std::vector<canvas::model::ImageUse>> image_uses(const Core& core, std::string_view project_id,
                                                        const std::vector<std::string>& image_ids);
Answer<std::vector<canvas::model::Note>> image_notes(const Core& core, std::string_view project_id,
                                                     const std::vector<std::string>& image_ids);
Answer<std::vector<canvas::model::ShotCover>> scene_shot_covers(const Core& core, std::string_view project_id,
                                                                std::string_view scene_id);
Answer<void> canvas_set_state(const Core& core, std::string_view project_id, std::string_view canvas_id,
                              const boost::json::value& state);

// The note rules for each note operation of the batch, in batch order, on one reader; the first
// refusal is the answer. Node operations are not looked at.
Answer<void> may_change_notes(const Core& core, std::string_view project_id,
                              std::span<const canvas::ops::CanvasOp> ops);
// A node operation needs the edit right and Development access; a batch of notes alone skips
// both, so a viewer may add notes of their own. Then the note rules, then the write; answers the
// canvas's revision after the batch.
Answer<std::int64_t> canvas_apply(const Core& core, std::string_view project_id, std::string_view canvas_id,
                                  std::span<const canvas::ops::CanvasOp> ops, const std::optional<std::string>& op_id,
                                  std::optional<std::int64_t> base);

Answer<boost::json::object> get_view_state(const Core& core);
Answer<void> patch_view_state(const Core& core, const boost::json::object& changes);

Answer<canvas::model::Note> note_reply(const Core& core, std::string_view project_id, std::string_view note_id,
                                       std::string_view text);
Answer<canvas::model::Note> note_reply_edit(const Core& core, std::string_view project_id, std::string_view reply_id,
                                            std::string_view text);
Answer<void> note_reply_delete(const Core& core, std::string_view project_id, std::string_view reply_id);

Answer<std::vector<bell::Item>> notifications(const Core& core);
// None: every unread one.
Answer<void> notifications_read(const Core& core, const std::optional<std::vector<std::string>>& ids);
Answer<void> thread_opened(const Core& core, std::string_view project_id, std::string_view thread_id);
// The title and body of a mention's banner, only the first time it is asked.
Answer<std::optional<std::pair<std::string, std::string>>> notification_banner(const Core& core,
                                                                               std::string_view notification_id);
Answer<void> approve_shot(const Core& core, std::string_view project_id, std::string_view shot_id, bool approve);
// No person: nobody has the scene. Answers the scene after the change.
Answer<models::Scene> assign_scene(const Core& core, std::string_view project_id, std::string_view scene_id,
                                   const std::optional<std::string>& person_id, const std::optional<std::string>& name);

}  // namespace quorvella_core::api
