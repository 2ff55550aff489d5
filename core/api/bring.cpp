/*
 * Passes each bring-in request to the bring module and, once it succeeds, sends BringIn events
 * through brought. An event with an empty id wakes the driver, one with a film's id names that
 * film, and a request that fails returns before either is sent. bring_ask only reads and sends
 * nothing.
 */
#include "core/api/bring.hpp"

#include "core/api/frame.hpp"
#include "core/api/sync.hpp"
#include "core/bring/window.hpp"

namespace quorvella_core::api {

namespace {

// An empty id wakes the driver.
void brought(const Core& core, std::string project_id = {}) {
  core.hub.send(hub::events::BringIn{std::move(project_id)});
}

}  // namespace

Answer<bring::Ask> bring_ask(const Core& core) {
  return guarded([&]() -> Answer<bring::Ask> { return answer(bring::ask_state(core.db)); });
}

Answer<bool> bring_one(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<bool> {
    BOOST_OUTCOME_TRY(bool queued, answer(bring::bring_one(core.db, project_id)));
    // Two events, as one can't do both jobs: the empty id wakes the driver, the second names the
    // film.
    brought(core);
    brought(core, std::string(project_id));
    return queued;
  });
}

Answer<std::int64_t> bring_answer(const Core& core, bool yes) {
  return guarded([&]() -> Answer<std::int64_t> {
    BOOST_OUTCOME_TRY(std::int64_t queued, answer(bring::answer(core.db, yes)));
    brought(core);
    return queued;
  });
}

Answer<std::optional<std::string>> bring_opened(const Core& core, const std::optional<std::string>& project_id,
                                                std::chrono::milliseconds limit) {
  return guarded([&]() -> Answer<std::optional<std::string>> {
    BOOST_OUTCOME_TRY(std::optional<std::string> shown, answer(bring::opened(core.db, project_id, limit)));
    // With no film to show, the empty id turns this into a plain wake of the driver.
    brought(core, shown.value_or(""));
    // Tests what the caller asked, not what was found: a film was named but none is shown still
    // leaves the sync engine alone. The waker itself may be empty.
    if (!project_id) {
      if (auto wake = waker(core)) wake();
    }
    return shown;
  });
}

Answer<void> bring_retry(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(answer(bring::retry(core.db, project_id)));
    brought(core);
    return quorvella_base::outcome::success();
  });
}

}  // namespace quorvella_core::api
