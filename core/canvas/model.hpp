#pragma once
// The records canvases travel in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::canvas::model {

// Also the text of `canvas_nodes.kind`.
enum class NodeKind { card, group, shots, shot };

std::string_view to_string(NodeKind kind);
// One of the four names; any other text is a conversion error of the database.
Result<NodeKind> parse_kind(std::string_view text);

// The approval of a shot, shown only while the approved picture is the shot's cover.
struct Approval {
  std::string image_id;
  std::optional<std::string> by_id;
  // Empty when no name was stored.
  std::string by;
  bool mine = false;
  std::optional<std::string> photo_url;
};

// One node of a canvas.
struct CanvasNode {
  std::string id;
  std::string canvas_id;
  NodeKind kind = NodeKind::card;
  std::optional<std::string> parent_id;
  // The picture a card shows.
  std::optional<std::string> image_id;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  // Order among siblings; may be fractional.
  double z = 0;
  std::optional<std::string> name;
  bool folded = false;
  // The page's own settings of the node: compact JSON text, object keys in byte order.
  std::string data = "{}";
  std::optional<Approval> approval;
};

// One canvas touched by a write: the cards it lost, as they were, and its new revision.
struct CanvasRev {
  std::string canvas_id;
  std::vector<CanvasNode> removed;
  std::int64_t revision = 0;
};

}  // namespace quorvella_core::canvas::model
