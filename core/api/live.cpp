/*
 * Passes this window's place and cursor on to the live film object, and answers success even when
 * there is none.
 */
#include "core/api/live.hpp"

#include "core/sync/film/presence.hpp"

namespace quorvella_core::api {

namespace {

// The film pointer may itself be null with an engine and a handle present, so callers must test
// the result.
sync::film::FilmLive* film_live(const Core& core) {
  if (!core.sync || !core.handle) return nullptr;
  return core.handle->film.get();
}

}  // namespace

Answer<void> live_here(const Core& core, std::optional<std::string> project_id, std::optional<boost::json::value> tab,
                       std::optional<std::string> place) {
  if (auto* film = film_live(core)) film->here(std::move(project_id), std::move(tab), std::move(place));
  return quorvella_base::outcome::success();
}

Answer<void> live_cursor(const Core& core, std::string_view project_id, std::optional<std::string> place,
                         std::vector<std::string> selection, double x, double y) {
  auto* film = film_live(core);
  if (!film) return quorvella_base::outcome::success();
  std::optional<sync::film::Cursor> cursor;
  // Without a place the cursor stays empty but is still passed on, which is how an earlier one
  // gets cleared.
  if (place) cursor = sync::film::Cursor{std::move(*place), x, y, std::move(selection)};
  film->cursor(project_id, std::move(cursor));
  return quorvella_base::outcome::success();
}

}  // namespace quorvella_core::api
