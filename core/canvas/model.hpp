#pragma once
// The records canvases travel in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/error/error.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::authors {
struct Signing;
}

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
  std::string at;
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

// A sticky note, or a reply to one. A note on a picture has no canvas id.
struct Note {
  std::string id;
  std::optional<std::string> canvas_id;
  std::optional<std::string> node_id;
  std::optional<std::string> image_id;
  // World coordinates on a canvas, an offset inside a node, fractions of a picture.
  double x = 0;
  double y = 0;
  std::string text;
  std::string author;
  std::optional<std::string> author_id;
  bool mine = false;
  std::optional<std::string> photo_url;
  std::optional<std::string> done_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> parent_id;
  std::vector<Note> replies;
  bool unread = false;

  // Shows the stored author as this person sees it: name, author id, photo and whether it is theirs.
  void sign(const db::Connection& c, const authors::Signing& signing);
};

// On the film canvas, one scene's canvas shown inside it.
struct SceneWindow {
  std::string scene_id;
  std::optional<std::string> canvas_id;
  std::vector<CanvasNode> nodes;
  // Liked pictures of the scene without a card on its canvas.
  std::int64_t inbox_count = 0;
};

// One card's place: its canvas and the scene or asset that canvas belongs to.
struct Place {
  std::string canvas_id;
  std::optional<std::string> scene_id;
  std::optional<std::string> scene_code;
  std::string label;
};

struct ShotCover {
  std::string shot_id;
  std::string label;
  models::Image image;
};

// Where one picture is used.
struct ImageUse {
  std::string image_id;
  std::vector<Place> places;
  // Open notes (not replies) on the picture.
  std::int64_t notes = 0;
  // Labels of the folders holding it locked, oldest first.
  std::vector<std::string> locked;
};

// A whole canvas for the page.
struct CanvasDoc {
  std::string id;
  std::string project_id;
  std::optional<std::string> scene_id;
  std::int64_t revision = 0;
  // This person's view state: JSON text, object keys in byte order.
  std::string state = "{}";
  std::vector<CanvasNode> nodes;
  std::vector<Note> notes;
  std::vector<std::string> inbox;
  std::vector<models::Image> images;
  // Only the film canvas has them.
  std::optional<std::vector<SceneWindow>> scenes;
};

// One canvas touched by a write: the cards it lost, as they were, and its new revision.
struct CanvasRev {
  std::string canvas_id;
  std::vector<CanvasNode> removed;
  std::int64_t revision = 0;
};

// Keys in declared order, empty optionals as null, `data` and `state` as the JSON they hold.
boost::json::value to_json(const Approval& a);
boost::json::value to_json(const CanvasNode& n);
boost::json::value to_json(const Note& n);
boost::json::value to_json(const SceneWindow& w);
boost::json::value to_json(const Place& p);
boost::json::value to_json(const ShotCover& s);
boost::json::value to_json(const ImageUse& u);
boost::json::value to_json(const CanvasDoc& d);

// The `cards` argument of putting removed cards back: the reader's message when it can't be read
// ("command restore_cards missing required key cards" without the key).
quorvella_base::json::Read<std::vector<CanvasNode>> restore_cards(const boost::json::object& args);

}  // namespace quorvella_core::canvas::model

namespace quorvella_base::json {
// A node sent back by the page; `approval` and other keys it doesn't know are ignored.
template <>
struct Decode<quorvella_core::canvas::model::CanvasNode> {
  static Read<quorvella_core::canvas::model::CanvasNode> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json
