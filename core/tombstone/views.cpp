#include "core/tombstone/views.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/db/install.hpp"
#include "core/db/tx.hpp"

namespace quorvella_core::tombstone {

namespace {

// The tables that mark their deleted rows; project_files_here reads live_project_files.
constexpr std::array<std::string_view, 9> marked_tables = {
    "scenes", "canvases", "canvas_nodes", "notes", "conversations", "messages", "chat_turns", "chat_steps",
    "project_files"};

}  // namespace

Result<void> install_views(const db::Connection& c) {
  return c.atomic([](db::Tx& tx) -> Result<void> {
    for (std::string_view table : marked_tables) {
      // rowid is named, so reads through the view can order and page by it as on the table.
      BOOST_OUTCOME_TRY(db::install(tx.connection(), db::SchemaObject::view, fmt::format("live_{}", table),
                                    fmt::format("CREATE VIEW live_{0} AS SELECT *, rowid AS rowid FROM {0} "
                                                "WHERE deleted_at IS NULL",
                                                table)));
    }
    return success();
  });
}

Result<void> drop_views(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto names, db::named(c, db::SchemaObject::view, "live_"));
  for (const std::string& name : names) {
    BOOST_OUTCOME_TRY(db::drop(c, db::SchemaObject::view, name));
  }
  return success();
}

}  // namespace quorvella_core::tombstone
