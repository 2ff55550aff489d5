// The ThreadSanitizer binary carries the film, scene and assistant rooms only: its table has those.

#include "app/commands/table.hpp"

namespace quorvella_app::commands {

const Table& Table::page() {
  static const std::span<const Handler> rooms[] = {films_handlers, scenes_handlers, assistant_handlers};
  static const Table table(page_rows(), rooms);
  return table;
}

}  // namespace quorvella_app::commands
