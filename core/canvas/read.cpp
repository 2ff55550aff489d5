#include "core/canvas/read.hpp"

namespace quorvella_core::canvas::read {

std::string canvas_id_for(std::string_view project_id, const std::optional<std::string>& scene_id) {
  return "cnv_" + (scene_id ? *scene_id : std::string(project_id));
}

}  // namespace quorvella_core::canvas::read
