#pragma once
// The check of a press's settings against its model, before a run is created, sent or
// re-checked.

#include <string>

#include "gen/capabilities/model_row.hpp"
#include "gen/error/error.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_gen::capabilities {

// The endpoint the run goes to, or one sentence for the person that names the model and says
// what to change. Refusals are values: nothing is logged.
Result<std::string> validate(const ModelRow& row, const models::GenSettings& settings);

}  // namespace quorvella_gen::capabilities
