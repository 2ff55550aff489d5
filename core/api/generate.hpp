#pragma once
// The Generate press and the picture composer: the pre-flight check of the settings, the press
// (a local run on the person's own key, or a press to the generation service for an account
// film), the composer state with its reference strip, and the models the person may choose.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/core.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/repo/generator.hpp"
#include "core/runs/check.hpp"
#include "gen/capabilities/model_row.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::api {

using quorvella_gen::models::GenSettings;

// The core as the service presses see it: the same database, hub, runner, engine and run-time.
cloud_gen::Core service_core(const Core& core);

// The first job's run of a service press. A press that made no job would leave the page waiting
// on nothing, so it is refused as the service being unavailable.
Result<std::string> first_job(const std::vector<std::string>& run_ids);

Answer<std::string> generate(const Core& core, std::string_view project_id, const std::optional<std::string>& scene_id,
                             const std::optional<std::string>& intent_id, std::optional<double> accept_price);
// With the settings given; the composer is neither read nor cleared.
Answer<std::string> generate_with(const Core& core, std::string_view project_id, const GenSettings& settings,
                                  const std::optional<std::string>& scene_id,
                                  const std::optional<std::string>& intent_id, std::optional<double> accept_price);
// No guard: callers apply theirs.
Answer<std::string> start_user_run(const Core& core, std::string_view project_id, const GenSettings& settings,
                                   const std::optional<std::string>& scene_id,
                                   const std::optional<std::string>& intent_id, std::optional<double> accept_price);
// An account film generates only once its last changes are saved (composer rows don't count).
Answer<void> saved_before_generate(const Core& core, std::string_view project_id);

Answer<runs::Check> check_settings(const Core& core, std::string_view project_id, const GenSettings& settings);
// The catalogue; with a sync engine, only what the routing table can make, narrowed to its route.
std::vector<quorvella_gen::capabilities::ModelRow> list_models(const Core& core);

Answer<models::GeneratorState> get_generator(const Core& core, std::string_view project_id);
Answer<models::GeneratorState> patch_generator(const Core& core, std::string_view project_id,
                                               const repo::generator::GenPatch& patch);
Answer<models::GeneratorState> send_to_generator(const Core& core, std::string_view project_id,
                                                 const GenSettings& settings);
// `from_panel`: the panel edited its own strip (generator_edited), else generator_changed.
Answer<models::GeneratorState> edit_references(const Core& core, std::string_view project_id,
                                               const repo::generator::RefOp& op, bool from_panel);
Answer<std::vector<repo::generator::RefView>> resolve_refs(const Core& core, std::string_view project_id,
                                                           const std::vector<quorvella_gen::models::Ref>& refs);
Answer<models::GeneratorState> reuse_run(const Core& core, std::string_view project_id, std::string_view run_id);

}  // namespace quorvella_core::api
