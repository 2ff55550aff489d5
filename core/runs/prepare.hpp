#pragma once
// What a press needs before its runs are written, whether this computer or the generation
// service makes them: the settings checked against their model, the folder the runs go to,
// and the folder a retry keeps.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/models/records.hpp"
#include "gen/capabilities/model_row.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::runs {

struct Prepared {
  quorvella_gen::models::GenSettings settings;  // the film's reference labels resolved
  quorvella_gen::capabilities::ModelRow row;
};
// The settings with their labels resolved, refused when their model would refuse them.
Result<Prepared> prepared(const db::Conn& c, std::string_view project_id,
                          const quorvella_gen::models::GenSettings& settings);

// The generation folder of `scene`, or of the person's active scene ("Create a scene first"
// when there is none).
Result<std::string> run_folder(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& scene);

// The folder a retry of `run` goes to: the run's own while it still lives, else none (the
// active scene). Refuses a run that hasn't ended badly.
Result<std::optional<std::string>> retry_scene(const db::Conn& c, const models::Run& run);

}  // namespace quorvella_core::runs
