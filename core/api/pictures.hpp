#pragma once
// A film's pictures as the page changes them: liking (unliking takes the picture's cards off
// every canvas, and the page may put them back), hiding pictures and whole runs, moving pictures
// to another folder, the runs with liked pictures, whether a size is on this computer, and
// saving a picture as a PNG where the person chooses.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/api/core.hpp"
#include "core/canvas/model.hpp"
#include "core/models/records.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// A picture after a like or unlike, and the cards the change took off canvases: canvas after
// canvas in id order, by z then id within one; empty after a like.
struct Liked {
  models::Image image;
  std::vector<canvas::model::CanvasNode> removed;
};
// {"image": …, "removed": […]}.
boost::json::value to_json(const Liked& l);

Answer<Liked> set_liked(const Core& core, std::string_view project_id, std::string_view image_id, bool liked);
// Likes the picture again, then puts its cards back under their own ids, one batch per canvas in
// the order the canvases first appear. Cards of another picture, and cards whose parent is gone,
// are skipped. Not one unit of work: the like and the canvases done before a failure stay.
Answer<void> restore_cards(const Core& core, std::string_view project_id, std::string_view image_id,
                           std::span<const canvas::model::CanvasNode> cards);
Answer<void> hide_images(const Core& core, std::string_view project_id, std::span<const std::string> image_ids);
Answer<void> unhide_images(const Core& core, std::string_view project_id, std::span<const std::string> image_ids);
Answer<void> hide_run(const Core& core, std::string_view project_id, std::string_view run_id);
Answer<void> unhide_run(const Core& core, std::string_view project_id, std::string_view run_id);
// The runs whose pictures moved, each once, in the order first met.
Answer<std::vector<std::string>> move_images(const Core& core, std::string_view project_id,
                                             std::span<const std::string> image_ids, std::string_view folder_id);
Answer<std::vector<models::Run>> liked_runs(const Core& core, std::string_view project_id);
// Size "o" is the picture's own file. True without a cloud media engine, and whenever the engine
// can't tell where the file would be.
bool media_here(const Core& core, std::string_view project_id, std::string_view hash, std::string_view size);
// Writes the picture to `dest` as PNG (a PNG byte for byte); the file work runs on `pool`.
runtime::asio::awaitable<Answer<void>> export_image(Core core, runtime::BlockingPool& pool, std::string project_id,
                                                    std::string image_id, std::string dest);

}  // namespace quorvella_core::api
