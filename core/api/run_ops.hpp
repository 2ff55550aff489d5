#pragma once
// What the person does with runs after a press: confirming or declining the assistant's cards,
// cancelling, retrying, letting a batch's missing pictures go, fetching results again, asking
// again, reconciling with fal's history, and the run lists. Each asks whether the run is the
// generation service's (an account film) or this computer's runner's and hands it on. Include
// only where coroutines are written: it brings in Asio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/core.hpp"
#include "core/models/records.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/reconciled.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// Rows of a list when the page names no limit.
inline constexpr std::int64_t run_list_limit = 200;

// Whether the run was made by a press to the generation service; a run that isn't there is not.
// A failed read is an error: guessing "no" would handle a service run on the person's own key.
Result<bool> service_run(const Core& core, std::string_view run_id);

Answer<void> confirm_run(const Core& core, std::string_view run_id);
Answer<void> decline_run(const Core& core, std::string_view run_id);
// Tells the assistant what the person did with one of its cards; nothing for the person's own runs.
void note_card(const Core& core, std::string_view run_id, std::string_view verb);

// A run that can't be stopped any more is refused with why, never answered as cancelled.
runtime::asio::awaitable<Answer<void>> cancel_run(Core core, std::string run_id);
Answer<std::string> retry_run(const Core& core, std::string_view run_id, const std::optional<std::string>& intent_id,
                              std::optional<double> accept_price);
Answer<void> settle_run(const Core& core, std::string_view project_id, std::string_view run_id);
runtime::asio::awaitable<Answer<runs::Reconciled>> reconcile_run(Core core, std::string run_id);
Answer<void> retry_download(const Core& core, std::string_view run_id);
Answer<void> check_again(const Core& core, std::string_view run_id);

Answer<std::vector<models::Run>> list_runs(const Core& core, std::string_view project_id,
                                           std::optional<std::int64_t> limit);
Answer<std::vector<models::Run>> scene_runs(const Core& core, std::string_view project_id, std::string_view scene_id,
                                            bool liked_only, std::optional<std::int64_t> limit);
// Without a limit: 200 rows, or every newer run after a "since" cursor.
Answer<std::vector<models::Run>> scene_runs_page(const Core& core, std::string_view project_id,
                                                 std::string_view scene_id, bool liked_only,
                                                 const std::optional<repo::runs::RunCursor>& before,
                                                 const std::optional<repo::runs::RunCursor>& since,
                                                 std::optional<std::int64_t> limit);

}  // namespace quorvella_core::api
