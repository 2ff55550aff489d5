/*
 * Answers the page's calls on a film's folders and its Trash by checking rights, calling the
 * repository and then telling listeners what changed. The order matters in the folder edits:
 * BOOST_OUTCOME_TRY leaves at the first failure, so a refused or failed change sends no event.
 * Creating, updating and reordering send hub events directly, while deleting and restoring hand
 * the runs reported by the repository to deleted_or_restored. The lists and the smaller calls pass
 * straight through to the repository inside `guarded`.
 */
#include "core/api/scenes.hpp"

#include "core/api/frame.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::api {

namespace scenes = repo::scenes;
namespace trash = repo::trash;
namespace ev = hub::events;
using models::Scene;

namespace {

// Compared character for character with the repository's error text in may_change_folder, so the
// two wordings have to be changed together.
constexpr std::string_view gone_scene = "That scene isn't in this project anymore";

// The edit right, and Development access for a folder that isn't a scene. Only a folder that is
// gone goes on without the second test: the repository then refuses it itself.
Answer<void> may_change_folder(const Core& core, std::string_view project_id, std::string_view folder_id) {
  // The edit right comes first, so someone without it gets that refusal whether or not the folder
  // exists.
  BOOST_OUTCOME_TRY(may_edit(core, project_id));
  auto folder = scenes::get_scene(core.db, project_id, folder_id);
  if (!folder) {
    const Error& err = folder.error();
    // Rejected alone isn't proof that the folder is gone, so the text is compared too. After any
    // other failed read the folder's kind is unknown, and the change stops here rather than skip
    // the Development test.
    if (err.kind() == Error::Kind::Rejected && err.text() && *err.text() == gone_scene)
      return quorvella_base::outcome::success();
    return as_sentence(std::move(folder).error());
  }
  // A folder of kind "scene" needs the edit right alone; any other kind must also pass
  // require_dev.
  if (folder.value().kind != "scene") return require_dev(core, project_id);
  return quorvella_base::outcome::success();
}

}  // namespace

Answer<std::vector<Scene>> list_scenes(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<Scene>> {
    // Before the read, whatever it answers: the engine treats this film as the open one.
    if (core.cloud_media) core.cloud_media->set_open(std::string(project_id));
    return answer(scenes::list_scenes(core.db, project_id));
  });
}

Answer<std::string> next_scene_code(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::string> { return answer(scenes::next_scene_code(core.db, project_id)); });
}

// The event goes out after the write, so a listener that reads the list again on hearing it can
// find the new folder.
Answer<Scene> create_scene(const Core& core, std::string_view project_id, std::string_view code,
                           std::string_view title) {
  return guarded([&]() -> Answer<Scene> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto made, answer(scenes::create_scene(core.db, project_id, code, title)));
    core.hub.send(ev::ScenesChanged{std::string(project_id)});
    return made;
  });
}

// Uses may_change_folder where create_scene uses may_edit, because the id may name a folder that
// isn't a scene.
Answer<Scene> update_scene(const Core& core, std::string_view project_id, std::string_view scene_id,
                           std::string_view code, std::string_view title) {
  return guarded([&]() -> Answer<Scene> {
    BOOST_OUTCOME_TRY(may_change_folder(core, project_id, scene_id));
    BOOST_OUTCOME_TRY(auto changed, answer(scenes::update_scene(core.db, project_id, scene_id, code, title)));
    core.hub.send(ev::ScenesChanged{std::string(project_id)});
    return changed;
  });
}

// The rights test has to come before the delete, since it reads the folder's kind from the live
// folder. The runs that the repository returns tell deleted_or_restored what else was affected.
Answer<void> delete_scene(const Core& core, std::string_view project_id, std::string_view scene_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_change_folder(core, project_id, scene_id));
    BOOST_OUTCOME_TRY(auto runs, answer(scenes::delete_scene(core.db, project_id, scene_id)));
    deleted_or_restored(core, project_id, runs);
    return quorvella_base::outcome::success();
  });
}

// Reports through the same helper as delete_scene, so listeners hear of a folder's runs in the
// same way when it goes and when it comes back.
Answer<void> restore_scene(const Core& core, std::string_view project_id, std::string_view scene_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto runs, answer(scenes::restore_scene(core.db, project_id, scene_id)));
    deleted_or_restored(core, project_id, runs);
    return quorvella_base::outcome::success();
  });
}

// Sends two events, because a new folder order concerns both those who show the folders and those
// who show the canvases.
Answer<void> reorder_scenes(const Core& core, std::string_view project_id, std::span<const std::string> scene_ids) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(answer(scenes::reorder_scenes(core.db, project_id, scene_ids)));
    core.hub.send(ev::ScenesChanged{std::string(project_id)});
    core.hub.send(hub::AppEvent::canvases(std::string(project_id)));
    return quorvella_base::outcome::success();
  });
}

// Only stores the choice; no event tells other listeners about it.
Answer<void> set_active_scene(const Core& core, std::string_view project_id, std::string_view scene_id) {
  return guarded([&]() -> Answer<void> { return answer(scenes::set_active_scene(core.db, project_id, scene_id)); });
}

Answer<std::vector<trash::TrashItem>> trash_list(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<trash::TrashItem>> {
    return answer(trash::list_trash(core.db, project_id));
  });
}

// Takes no film, unlike trash_list: it lists deleted films themselves, which restore_project
// brings back.
Answer<std::vector<trash::TrashItem>> project_trash(const Core& core) {
  return guarded([&]() -> Answer<std::vector<trash::TrashItem>> { return answer(trash::project_trash(core.db)); });
}

Answer<void> restore_project(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<void> { return answer(trash::restore_project(core.db, project_id)); });
}

// One call restores items of several kinds, so the events follow what the repository says came
// back, not `kind`. The tests are independent and several may fire: an item that returns with
// folders and a canvas sends the scenes, assets and canvases events.
Answer<void> trash_restore(const Core& core, std::string_view project_id, std::string_view kind, std::string_view id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto back, answer(trash::restore_trash(core.db, project_id, kind, id)));
    const std::string film(project_id);
    deleted_or_restored(core, project_id, back.runs_back);
    // Scenes and asset folders share one flag, so both lists are told to refresh.
    if (back.folders_back) {
      core.hub.send(ev::ScenesChanged{film});
      core.hub.send(ev::AssetsChanged{film});
    }
    if (back.canvas_back) core.hub.send(hub::AppEvent::canvases(film));
    if (back.chats_back) core.hub.send(ev::ChatsChanged{film});
    if (back.documents_back) core.hub.send(ev::ProjectContextChanged{film});
    // `video_back` is tested for presence before its value is handed on; empty means no video came
    // back.
    if (back.video_back) video_changed(core, project_id, *back.video_back);
    return quorvella_base::outcome::success();
  });
}

}  // namespace quorvella_core::api
