#pragma once
// Where rows of the canvas tables become records, and where a canvas gets a new revision.
// Nothing here opens a unit of work: callers pass the connection they hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/canvas/model.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::canvas::rows {

// What every canvas write carries besides its operations.
struct BatchTag {
  // The revision an undo was computed against.
  std::optional<std::int64_t> base;
  // The origin label of the write: "you", "assistant" or "system".
  std::string origin;
  // The page's id of the write, so the window that sent it can drop its own echo.
  std::optional<std::string> op_id;
};

// A whole `canvas_nodes` row by column name. Data that is not JSON reads as an empty object;
// an approval needs both its picture and its time.
Result<model::CanvasNode> node_row(const db::Row& row);

// Raises the canvas's revision by one, records it with the tag and the touched ids, keeps the
// newest 500 revisions, and answers the new revision.
Result<std::int64_t> bump(const db::Connection& c, std::string_view canvas_id, const BatchTag& tag,
                          std::span<const std::string> touched);

}  // namespace quorvella_core::canvas::rows
