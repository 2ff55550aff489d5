// The two answers that rest on Development access: the library guard and the caller's access.
#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "core/context/file.hpp"
#include "core/repo/projects.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::api {

Answer<void> require_dev(const Core& core, std::string_view project_id) {
  BOOST_OUTCOME_TRY(may_edit(core, project_id));
  BOOST_OUTCOME_TRY(bool dev, answer(context::has_development(core.db, project_id)));
  if (!dev) return Sentence{"Only people with Development access change the library"};
  return quorvella_base::outcome::success();
}

Answer<Access> project_access(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Access> {
    BOOST_OUTCOME_TRY(auto film, answer(repo::projects::get_project(core.db, project_id)));
    BOOST_OUTCOME_TRY(auto brief, answer(context::read_for(core.db, project_id, film.context_path)));
    BOOST_OUTCOME_TRY(auto role, answer(sharing::role(*core.db.read(), project_id)));
    Access out;
    out.development = brief.available && brief.editable;
    if (brief.owner) out.owner = brief.owner->display_name;
    out.role = std::move(role);
    return out;
  });
}

}  // namespace quorvella_core::api
