#pragma once
// Reading canvases for the page.

#include <optional>
#include <string>
#include <string_view>

namespace quorvella_core::canvas::read {

// "cnv_" followed by the scene's id, or by the film's for the film canvas.
std::string canvas_id_for(std::string_view project_id, const std::optional<std::string>& scene_id);

}  // namespace quorvella_core::canvas::read
