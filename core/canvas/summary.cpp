/*
 * Answers questions about one loaded canvas from memory: what hangs under a parent, which picture
 * covers a shot, how long the shot lasts and where a note is pinned. The `Tree` constructor
 * indexes the nodes once, in the order given, leaving out cards whose picture is not among the
 * images passed in. Shots, groups and card lists are all read from that index, so they agree on
 * which cards count. Shot numbers and default covers follow the node order, so callers must pass
 * nodes already sorted.
 */
#include "core/canvas/summary.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace quorvella_core::canvas::summary {

namespace json = boost::json;
using model::CanvasNode;
using model::NodeKind;

namespace {

constexpr std::uint64_t default_shot_ms = 3000;

// The cover card's id and the length in milliseconds a shot's data gives.
struct ShotData {
  std::optional<std::string> cover;
  std::uint64_t ms = default_shot_ms;
};

// Each field falls back on its own: {"cover": "k2", "duration": -5} keeps the cover and takes 3000
// ms. A duration with a fraction is neither integer type and also gives 3000, while 0 is kept.
ShotData shot_data(const CanvasNode& shot) {
  ShotData out;
  auto data = quorvella_base::json::parse_strict(shot.data);
  if (!data || !data.value().is_object()) return out;
  const json::object& o = data.value().get_object();
  if (const json::value* cover = o.if_contains("cover"); cover && cover->is_string()) {
    out.cover = std::string(cover->get_string());
  }
  if (const json::value* d = o.if_contains("duration")) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so
    // ordinary lengths arrive through the second branch.
    if (d->is_uint64()) {
      out.ms = d->get_uint64();
    } else if (d->is_int64() && d->get_int64() >= 0) {
      out.ms = static_cast<std::uint64_t>(d->get_int64());
    }
  }
  return out;
}

}  // namespace

Tree::Tree(std::span<const CanvasNode> nodes, std::span<const models::Image> images) {
  // The pictures go in first because the loop over the nodes looks each card's picture up in this
  // set.
  for (const models::Image& i : images) visible_.insert(i.id);
  for (const CanvasNode& n : nodes) {
    // Every node is entered here, even a card that does not count, so a note's node can be found
    // whatever its picture's state.
    by_id_.emplace(n.id, &n);
    // A card without a picture never counts, which is what lets `cards` and `shots` dereference
    // `image_id` unchecked.
    const bool counts = n.kind != NodeKind::card || (n.image_id && visible_.contains(*n.image_id));
    if (!counts) continue;
    if (n.parent_id) {
      under_[*n.parent_id].push_back(&n);
    } else {
      top_.push_back(&n);
    }
  }
}

std::span<const CanvasNode* const> Tree::children(std::optional<std::string_view> parent) const {
  if (!parent) return top_;
  auto it = under_.find(*parent);
  if (it == under_.end()) return {};
  return it->second;
}

std::string Tree::name(const CanvasNode& node, std::string_view fallback) {
  const std::string_view trimmed = node.name ? quorvella_base::unicode::trim(*node.name) : std::string_view();
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::vector<std::string_view> Tree::cards(std::optional<std::string_view> parent) const {
  std::vector<std::string_view> out;
  for (const CanvasNode* n : children(parent)) {
    if (n->kind == NodeKind::card) out.emplace_back(*n->image_id);
  }
  return out;
}

std::vector<Shot> Tree::shots() const {
  std::vector<Shot> out;
  const CanvasNode* shots = nullptr;
  for (const CanvasNode* n : top_) {
    if (n->kind == NodeKind::shots) {
      shots = n;
      break;
    }
  }
  if (shots == nullptr) return out;
  for (const CanvasNode* shot : children(shots->id)) {
    if (shot->kind != NodeKind::shot) continue;
    Shot s;
    s.id = shot->id;
    const std::string name = Tree::name(*shot, "");
    if (!name.empty()) s.name = name;
    const ShotData data = shot_data(*shot);
    const CanvasNode* first = nullptr;
    const CanvasNode* named = nullptr;
    // The same choice as `rows::frame_of` makes with a query: the named card, else the first. The
    // two must stay in step, or an approval would be judged against another cover than the one
    // shown here.
    for (const CanvasNode* card : children(shot->id)) {
      if (card->kind != NodeKind::card) continue;
      ++s.cards;
      if (first == nullptr) first = card;
      if (named == nullptr && data.cover && card->id == *data.cover) named = card;
    }
    if (const CanvasNode* cover = named ? named : first) s.cover = *cover->image_id;
    s.seconds = static_cast<double>(data.ms) / 1000.0;
    out.push_back(std::move(s));
  }
  return out;
}

std::string Tree::anchor(const model::Note& note) const {
  // The picture wins over the node when a note has both.
  if (note.image_id) return fmt::format("image {}", *note.image_id);
  if (!note.node_id) return "canvas";
  auto it = by_id_.find(*note.node_id);
  if (it == by_id_.end()) return "canvas";
  const CanvasNode& node = *it->second;
  switch (node.kind) {
    case NodeKind::shots:
      return "Shots";
    case NodeKind::shot: {
      // Its place among the shots of its own parent, whichever Shots node that is.
      std::size_t number = 0;
      for (const CanvasNode* sibling : children(node.parent_id)) {
        // Counted before the comparison below, so the shot includes itself: the third shot gets 3,
        // and siblings of other kinds add nothing.
        if (sibling->kind == NodeKind::shot) ++number;
        if (sibling == &node) break;
      }
      return fmt::format("Shot {}", number);
    }
    case NodeKind::group:
      return fmt::format("group {}", name(node, "Group"));
    case NodeKind::card:
      break;
  }
  return "canvas";
}

json::array Tree::groups(std::optional<std::string_view> parent) const {
  json::array out;
  for (const CanvasNode* n : children(parent)) {
    if (n->kind != NodeKind::group) continue;
    // Keys in byte order: the digest is written as it is built.
    json::object g;
    json::array cards;
    for (std::string_view id : this->cards(n->id)) cards.emplace_back(boost::json::string_view(id.data(), id.size()));
    g.emplace("cards", std::move(cards));
    // Has to stay between "cards" and "name" to keep the byte order; any new key needs its own
    // place in it.
    if (json::array inner = groups(n->id); !inner.empty()) g.emplace("groups", std::move(inner));
    g.emplace("name", name(*n, "Group"));
    out.emplace_back(std::move(g));
  }
  return out;
}

json::array Tree::open_notes(std::span<const model::Note> notes) const {
  json::array out;
  for (const model::Note& n : notes) {
    // An empty `done_at` counts as open, the same as none.
    if (n.done_at && !n.done_at->empty()) continue;
    json::object o;
    o.emplace("author", n.author);
    o.emplace("on", anchor(n));
    o.emplace("text", n.text);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace quorvella_core::canvas::summary
