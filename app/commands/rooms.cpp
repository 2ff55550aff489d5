/*
 * Gathers the handler arrays of all rooms into one command table, which is built on the first call
 * to Table::page() and shared by later ones.
 */
#include "app/commands/table.hpp"

// Every room's handlers: a new room adds its array here, one line.

namespace quorvella_app::commands {

const Table& Table::page() {
  static const std::span<const Handler> rooms[] = {
      start_handlers,
      update_handlers,
      films_handlers,
      scenes_handlers,
      canvas_handlers,
      settings_handlers,
      context_handlers,
      library_handlers,
      pictures_handlers,
      documents_handlers,
      videos_handlers,
      review_handlers,
      bell_handlers,
      account_handlers,
      models_handlers,
      keys_handlers,
      generate_handlers, runs_handlers, composer_handlers, video_composer_handlers,
      people_handlers, workspaces_handlers, bring_handlers, sync_handlers,
      assistant_handlers, app_handlers, dev_handlers,
  };
  // Being a static local, it is initialised once, even when several threads make the first call
  // together.
  static const Table table(page_rows(), rooms);
  return table;
}

}  // namespace quorvella_app::commands
