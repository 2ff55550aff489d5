// The two answers that rest on Development access (the library guard and the caller's access),
// and the developer tools.
#include "core/api/development.hpp"

#include <algorithm>

#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "core/api/sync.hpp"
#include "core/context/file.hpp"
#include "core/reads/settings.hpp"
#include "core/repo/projects.hpp"
#include "core/sharing/sharing.hpp"
#include "core/sync/fake/fake.hpp"

namespace quorvella_core::api {

// Checks the edit right first, so a person without it gets that refusal and not the one about
// Development. It doesn't catch throws itself: `undo_card` calls it inside `guarded`, and
// `continue_in_development` through `on_pool`.
Answer<void> require_dev(const Core& core, std::string_view project_id) {
  BOOST_OUTCOME_TRY(may_edit(core, project_id));
  BOOST_OUTCOME_TRY(bool dev, answer(context::has_development(core.db, project_id)));
  if (!dev) return Sentence{"Only people with Development access change the library"};
  return quorvella_base::outcome::success();
}

Answer<Access> project_access(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Access> {
    // The film comes first because its `context_path` tells where to read the Brief.
    BOOST_OUTCOME_TRY(auto film, answer(repo::projects::get_project(core.db, project_id)));
    BOOST_OUTCOME_TRY(auto brief, answer(context::read_for(core.db, project_id, film.context_path)));
    BOOST_OUTCOME_TRY(auto role, answer(sharing::role(*core.db.read(), project_id)));
    Access out;
    // Both are needed: a Brief that can be read but not edited gives no Development access.
    out.development = brief.available && brief.editable;
    if (brief.owner) out.owner = brief.owner->display_name;
    out.role = std::move(role);
    return out;
  });
}

namespace {

Sentence dev_only(std::string_view operation) {
  return Sentence{std::string(operation) + " is only available in dev builds"};
}

}  // namespace

Answer<void> dev_account_project(const Core& core, std::string_view project_id) {
  if (!core.dev) return dev_only("dev_account_project");
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(std::string user, answer(reads::current_user(core.db)));
    // The number of rows changed isn't looked at, so an unknown film still answers success and
    // wakes the engine.
    BOOST_OUTCOME_TRY(answer(core.db.conn()->execute("UPDATE projects SET account_id = ?1 WHERE id = ?2", user,
                                                     project_id)));
    // `waker` may give nothing to call, so it is tested first.
    if (auto wake = waker(core)) wake();
    return quorvella_base::outcome::success();
  });
}

Answer<std::uint32_t> dev_event_burst(const Core& core, std::optional<std::uint32_t> count) {
  if (!core.dev) return dev_only("dev_event_burst");
  // No count gives 4096, 250000 is cut to 100000, and 0 stays 0 and sends nothing.
  const std::uint32_t n = count ? std::min(*count, longest_burst) : default_burst;
  for (std::uint32_t i = 0; i < n; ++i) core.hub.send(hub::events::DevPing{i});
  return n;
}

Answer<void> dev_sync_net(const Core& core, std::string_view mode) {
  if (!core.dev) return dev_only("dev_sync_net");
  // Tested in this order because `handle` is optional and must hold a value before `fake` can be
  // reached.
  if (!core.sync || !core.handle || !core.handle->fake) return Sentence{"no stand-in server here"};
  *core.handle->fake->mode.locked() = sync::fake::mode_of(mode);
  // Woken after the mode is set, so the pass this starts already meets the new mode.
  if (auto wake = waker(core)) wake();
  return quorvella_base::outcome::success();
}

}  // namespace quorvella_core::api
