#pragma once
// Whether a run belongs to the generation service: the local runner leaves such runs alone.

#include <string_view>

#include "core/db/db.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::runs {

// Whether the run was made by the service's rules: an account film and an id derived from its
// intent. A missing run is false.
Result<bool> is_service_run(const db::Conn& c, std::string_view run_id);

}  // namespace quorvella_core::runs
