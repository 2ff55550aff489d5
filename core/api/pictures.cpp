/*
 * Handles what the person does to finished pictures: liking, hiding, moving, exporting, and
 * putting back canvas cards that an unlike removed. The changes check the right to edit, write
 * through the repository or the canvas code, and then send events so that the page reloads what
 * changed. set_liked and restore_cards form a pair: the first answers the cards it removed, the
 * page keeps them, and the second takes them back to undo the unlike. The hide and unhide calls
 * share two helpers, one for pictures and one for a run.
 */
#include "core/api/pictures.hpp"

#include <filesystem>
#include <map>
#include <utility>

#include <boost/json.hpp>

#include "base/json.hpp"

#include "core/api/canvas.hpp"
#include "core/api/frame.hpp"
#include "core/blobs/media.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/write.hpp"
#include "core/repo/images.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"
#include "core/store/export.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;
using canvas::model::CanvasNode;

// The `removed` cards are written in full, because the page hands them back to restore_cards,
// which rebuilds each card from these fields.
boost::json::value to_json(const Liked& l) {
  boost::json::array removed;
  for (const CanvasNode& n : l.removed) removed.push_back(canvas::model::to_json(n));
  boost::json::object out;
  out.emplace("image", models::to_json(l.image));
  out.emplace("removed", std::move(removed));
  return out;
}

Answer<Liked> set_liked(const Core& core, std::string_view project_id, std::string_view image_id, bool liked) {
  return guarded([&]() -> Answer<Liked> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto changed, answer(canvas::write::set_liked(core.db, project_id, image_id, liked)));
    boost::json::object details;
    details.emplace("liked", liked);
    repo::settings::log_event(core.db, project_id, "liked", image_id, details);

    const std::string film(project_id);
    // Must come before the image is moved into `out` below, as it still reads the image's run id.
    core.hub.send(ev::RunChanged{film, changed.image.run_id});
    Liked out{std::move(changed.image), {}};
    // Each changed canvas gets its own event with its new revision, while the removed cards of all
    // canvases join one list. If an unlike takes two cards off one canvas and one off another, two
    // CanvasChanged events go out and `removed` holds three cards. The loop variable isn't const,
    // so that the cards can be moved out.
    for (auto& rev : changed.revs) {
      core.hub.send(ev::CanvasChanged{film, rev.canvas_id, rev.revision, std::string(sync::you), std::nullopt});
      for (auto& node : rev.removed) out.removed.push_back(std::move(node));
    }
    core.hub.send(hub::AppEvent::canvases(film));
    return out;
  });
}

Answer<void> restore_cards(const Core& core, std::string_view project_id, std::string_view image_id,
                           std::span<const CanvasNode> cards) {
  return guarded([&]() -> Answer<void> {
    // Liking comes first and brings the edit check with it, so a refusal stops everything before a
    // card is made.
    BOOST_OUTCOME_TRY(set_liked(core, project_id, image_id, true));
    // One batch per canvas, in the order the canvases first appear among the kept cards.
    std::vector<std::pair<std::string, std::vector<canvas::ops::CanvasOp>>> batches;
    // Maps a canvas id to its index in `batches`; an index stays valid when the vector grows, a
    // pointer might not. For cards on canvases B, A, B the indices are 0, 1, 0, giving B two
    // operations and A one, in that order. The map alone would put A first.
    std::map<std::string, std::size_t, std::less<>> batch_of;
    for (const CanvasNode& card : cards) {
      // The cards come from the page, so one that shows another picture is skipped, not refused.
      if (card.image_id != image_id) continue;
      if (card.parent_id) {
        // The parent may have gone since the card was removed; such a card is dropped and the
        // others still return. The lookup runs before any batch is applied, so a parent counts
        // only if it is on the canvas already.
        BOOST_OUTCOME_TRY(bool parent_here, answer(canvas::read::node_on(core.db, card.canvas_id, *card.parent_id)));
        if (!parent_here) continue;
      }
      auto [at, fresh] = batch_of.try_emplace(card.canvas_id, batches.size());
      if (fresh) batches.emplace_back(card.canvas_id, std::vector<canvas::ops::CanvasOp>{});
      canvas::ops::NewNode node;
      node.id = card.id;
      node.kind = card.kind;
      node.parent_id = card.parent_id;
      node.image_id = card.image_id;
      node.x = card.x;
      node.y = card.y;
      node.w = card.w;
      node.h = card.h;
      node.z = card.z;
      node.name = card.name;
      node.folded = card.folded;
      // The card's data came back from the page; text that isn't an object goes back empty.
      auto data = quorvella_base::json::parse_strict(card.data);
      node.data =
          data && data.value().is_object() ? std::move(data).value() : boost::json::value(boost::json::object());
      batches[at->second].second.emplace_back(canvas::ops::Create{std::move(node)});
    }
    // Each canvas is a separate canvas_apply call, and the first failure ends the loop, so later
    // canvases aren't tried. With no cards left after the skips, the loop does nothing and the
    // like alone is the result.
    for (const auto& [canvas_id, ops] : batches) {
      BOOST_OUTCOME_TRY(canvas_apply(core, project_id, canvas_id, ops, std::nullopt, std::nullopt));
    }
    return quorvella_base::outcome::success();
  });
}

namespace {

Answer<void> set_hidden(const Core& core, std::string_view project_id, std::span<const std::string> image_ids,
                        bool hidden) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto runs, answer(repo::images::set_hidden(core.db, project_id, image_ids, hidden)));
    deleted_or_restored(core, project_id, runs);
    return quorvella_base::outcome::success();
  });
}

// `change` is called with the database, project id and run id, so hide_run and unhide_run can
// share the check and the announcement.
template <class Change>
Answer<void> run_visibility(const Core& core, std::string_view project_id, std::string_view run_id, Change change) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(answer(change(core.db, project_id, run_id)));
    const std::string run(run_id);
    // Presents the single id as a span of one, the form set_hidden uses for its list of runs. The
    // span borrows `run`, so that local must outlive the call.
    deleted_or_restored(core, project_id, std::span<const std::string>(&run, 1));
    return quorvella_base::outcome::success();
  });
}

}  // namespace

Answer<void> hide_images(const Core& core, std::string_view project_id, std::span<const std::string> image_ids) {
  return set_hidden(core, project_id, image_ids, true);
}

Answer<void> unhide_images(const Core& core, std::string_view project_id, std::span<const std::string> image_ids) {
  return set_hidden(core, project_id, image_ids, false);
}

Answer<void> hide_run(const Core& core, std::string_view project_id, std::string_view run_id) {
  return run_visibility(core, project_id, run_id, repo::images::hide_run);
}

Answer<void> unhide_run(const Core& core, std::string_view project_id, std::string_view run_id) {
  return run_visibility(core, project_id, run_id, repo::images::unhide_run);
}

Answer<std::vector<std::string>> move_images(const Core& core, std::string_view project_id,
                                             std::span<const std::string> image_ids, std::string_view folder_id) {
  return guarded([&]() -> Answer<std::vector<std::string>> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(auto runs, answer(repo::scenes::move_images(core.db, project_id, image_ids, folder_id)));
    const std::string film(project_id);
    // One event for each run the repository names. The canvases and scenes events below go out
    // once per move, even if this list is empty.
    for (const std::string& run : runs) core.hub.send(ev::RunChanged{film, run});
    core.hub.send(hub::AppEvent::canvases(film));
    core.hub.send(ev::ScenesChanged{film});
    return runs;
  });
}

Answer<std::vector<models::Run>> liked_runs(const Core& core, std::string_view project_id) {
  return guarded(
      [&]() -> Answer<std::vector<models::Run>> { return answer(repo::images::liked_runs(core.db, project_id)); });
}

// Without cloud media there is nothing to fetch, so the answer is yes without a look at the disk.
// Otherwise "o" asks for the original and any other text is taken as the name of a size, unchecked
// here.
bool media_here(const Core& core, std::string_view project_id, std::string_view hash, std::string_view size) {
  if (!core.cloud_media) return true;
  const blobs::Want want = size == "o" ? blobs::Want(blobs::Original{std::string(hash)})
                                       : blobs::Want(blobs::Size{std::string(hash), std::string(size)});
  return core.cloud_media->here(project_id, want);
}

// The strings and the core are held by value in the coroutine frame, but the pool is a reference
// and must outlive the export.
runtime::asio::awaitable<Answer<void>> export_image(Core core, runtime::BlockingPool& pool, std::string project_id,
                                                    std::string image_id, std::string dest) {
  // Captures by reference, which works because this coroutine stays suspended, with its frame
  // alive, until the awaited job is done. The lookup and the file writing both happen inside the
  // job, keeping them off the awaiting thread.
  auto job = [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(auto image, repo::images::get_image_in_project(core.db, project_id, image_id));
    return store::export_png(image.path, std::filesystem::path(dest));
  };
  auto written = co_await store::blocking(pool, job);
  co_return answer(std::move(written));
}

}  // namespace quorvella_core::api
