#pragma once
// A read-only view over the nodes of one loaded canvas (or one scene window of the film canvas):
// what hangs under a parent, the pictures of loose cards, the shots with their covers and
// lengths, and where a note is pinned. It never reads the database.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/canvas/model.hpp"
#include "core/error/error.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::canvas::summary {

// One shot of the canvas's Shots node.
struct Shot {
  // The shot node's.
  std::string_view id;
  std::optional<std::string> name;
  // The picture of its cover card; none for a shot without cards.
  std::optional<std::string_view> cover;
  std::size_t cards = 0;
  double seconds = 0;
};

// Borrows the nodes and the pictures' ids: it must not outlive the document it was made from.
class Tree {
 public:
  Tree(std::span<const model::CanvasNode> nodes, std::span<const models::Image> images);

  // The nodes under the parent (none: the top level) that count, in node order: every node but
  // a card, and the cards whose picture is visible.
  std::span<const model::CanvasNode* const> children(std::optional<std::string_view> parent) const;
  // The name without surrounding white space, or the fallback when nothing is left.
  static std::string name(const model::CanvasNode& node, std::string_view fallback);
  // The pictures of the cards among the parent's children, in node order, repeats kept.
  std::vector<std::string_view> cards(std::optional<std::string_view> parent) const;
  // The shots of the first Shots node of the top level, in node order.
  std::vector<Shot> shots() const;
  // "image {}", "Shots", "Shot {n}", "group {}" or "canvas".
  std::string anchor(const model::Note& note) const;
  // The groups among the parent's children, each {"cards", "groups" (only when it has some),
  // "name"}, nested as deep as they go.
  boost::json::array groups(std::optional<std::string_view> parent) const;
  // {"author", "on", "text"} of each note not marked done, in order.
  boost::json::array open_notes(std::span<const model::Note> notes) const;

 private:
  std::unordered_set<std::string_view> visible_;
  // Children that count, by parent, indexed once in node order.
  std::vector<const model::CanvasNode*> top_;
  std::unordered_map<std::string_view, std::vector<const model::CanvasNode*>> under_;
  // The first node of each id.
  std::unordered_map<std::string_view, const model::CanvasNode*> by_id_;
};

// The film's scene whose code is the trimmed code, ASCII letters compared without case; else
// refused with the codes it could have been.
Result<models::Scene> scene_by_code(const db::Db& db, std::string_view project_id, std::string_view code);

// The id of the film's canvas (no scene) or of the scene's, making the canvas on first use.
Result<std::string> canvas_id(const db::Db& db, std::string_view project_id, const std::optional<std::string>& scene_id);

// Just right of everything on the canvas, level with its highest item: (0, 0) when it is empty.
std::pair<double, double> free_spot(const model::CanvasDoc& doc);

// The assistant's digest of a canvas: the scene form for a code that names a scene, the film
// form without one (or with a blank one). Object keys come in byte order.
Result<boost::json::value> summary(const db::Db& db, std::string_view project_id,
                                   const std::optional<std::string>& scene_code);

}  // namespace quorvella_core::canvas::summary
