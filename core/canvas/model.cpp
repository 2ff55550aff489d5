/*
 * Turns canvas records into JSON and reads canvas nodes back from it. Most records are written by
 * `to_value` from the member lists described below, while pictures, node kinds and nodes nested in
 * them go through their own `json_value` overloads. A node's `data` and a document's `state` are
 * kept as text but written as JSON values. On the way in, `restore_cards` hands its list to the
 * node decoder at the end, which turns `data` back into text. Node kinds travel as names, and a
 * note's author details are refreshed by `sign`.
 */
#include "core/canvas/model.hpp"

#include <array>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "base/json_describe.hpp"
#include "core/authors/authors.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::models {
// Pictures inside canvas records are written in their own form.
static boost::json::value json_value(const Image& i) { return to_json(i); }
}  // namespace quorvella_core::models

namespace quorvella_core::canvas::model {

namespace json = quorvella_base::json;

namespace {
// The position of each name must equal the numeric value of its `NodeKind`, because `to_string`
// and `parse_kind` cast between the two. The list in the node decoder repeats this order and has
// to change with it.
constexpr std::array<std::string_view, 4> names = {"card", "group", "shots", "shot"};

// Stored free JSON as the value it holds; text that isn't JSON stays as written by its owner.
json::value held(const std::string& text) {
  auto parsed = json::parse_strict(text);
  // Text that fails to parse is written as an empty object, so the key is still present in the
  // output.
  return parsed ? std::move(parsed).value() : json::value(json::object());
}
}  // namespace

std::string_view to_string(NodeKind kind) { return names[static_cast<std::size_t>(kind)]; }

// The match is exact, including case. Unknown text is a conversion error and never falls back to a
// default kind.
Result<NodeKind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<NodeKind>(i);
  }
  return Error(db::conversion_error(fmt::format("unknown canvas node kind `{}`", text)));
}

static json::value json_value(NodeKind k) {
  std::string_view t = to_string(k);
  return json::value(boost::json::string_view(t.data(), t.size()));
}

// `who` reads the stored author and id, so it must run before they are overwritten with what it
// returns.
void Note::sign(const db::Connection& c, const authors::Signing& signing) {
  authors::Who w = signing.who(c, author, author_id);
  author = std::move(w.name);
  author_id = std::move(w.author_id);
  photo_url = std::move(w.photo_url);
  mine = w.mine;
}

// These lists decide what `to_value` writes, so a member added to one of the structs reaches the
// JSON only once it is named here too. `CanvasNode` is absent because it has its own writer.
BOOST_DESCRIBE_STRUCT(Approval, (), (image_id, by_id, by, mine, photo_url, at))
BOOST_DESCRIBE_STRUCT(Note, (),
                      (id, canvas_id, node_id, image_id, x, y, text, author, author_id, mine, photo_url, done_at,
                       created_at, updated_at, parent_id, replies, unread))
BOOST_DESCRIBE_STRUCT(SceneWindow, (), (scene_id, canvas_id, nodes, inbox_count))
BOOST_DESCRIBE_STRUCT(Place, (), (canvas_id, scene_id, scene_code, label))
BOOST_DESCRIBE_STRUCT(ShotCover, (), (shot_id, label, image))
BOOST_DESCRIBE_STRUCT(ImageUse, (), (image_id, places, notes, locked))
BOOST_DESCRIBE_STRUCT(CanvasDoc, (),
                      (id, project_id, scene_id, revision, state, nodes, notes, inbox, images, scenes))

json::value to_json(const Approval& a) { return json::to_value(a); }

// Written by hand: `data` is held as text but written as the JSON it holds.
json::value to_json(const CanvasNode& n) {
  // A new node field has to be added here by hand, and in the decoder below if it should survive a
  // round trip.
  json::object out;
  out.emplace("id", json::to_value(n.id));
  out.emplace("canvas_id", json::to_value(n.canvas_id));
  out.emplace("kind", json_value(n.kind));
  out.emplace("parent_id", json::to_value(n.parent_id));
  out.emplace("image_id", json::to_value(n.image_id));
  out.emplace("x", json::to_value(n.x));
  out.emplace("y", json::to_value(n.y));
  out.emplace("w", json::to_value(n.w));
  out.emplace("h", json::to_value(n.h));
  out.emplace("z", json::to_value(n.z));
  out.emplace("name", json::to_value(n.name));
  out.emplace("folded", json::to_value(n.folded));
  // Stored text such as {"a":1} goes out as an object with a number in it, not as a quoted string.
  out.emplace("data", held(n.data));
  // Written but not read back: the decoder ignores this key, so a restored card starts without
  // what was sent here.
  out.emplace("approval", json::to_value(n.approval));
  return out;
}

// Nodes inside other records go through the node's own writer.
static json::value json_value(const CanvasNode& n) { return to_json(n); }

json::value to_json(const Note& n) { return json::to_value(n); }
json::value to_json(const SceneWindow& w) { return json::to_value(w); }
json::value to_json(const Place& p) { return json::to_value(p); }
json::value to_json(const ShotCover& s) { return json::to_value(s); }
json::value to_json(const ImageUse& u) { return json::to_value(u); }

json::value to_json(const CanvasDoc& d) {
  json::value out = json::to_value(d);
  // `to_value` has already written `state` as a plain string, so this has to come after it to
  // replace that string with the parsed value.
  out.as_object()["state"] = held(d.state);
  return out;
}

json::Read<std::vector<CanvasNode>> restore_cards(const json::object& args) {
  const json::value* cards = args.if_contains("cards");
  if (cards == nullptr) return quorvella_base::JsonError{"command restore_cards missing required key cards"};
  return json::decode<std::vector<CanvasNode>>(*cards);
}

}  // namespace quorvella_core::canvas::model

namespace quorvella_base::json {

using quorvella_core::canvas::model::CanvasNode;
using quorvella_core::canvas::model::NodeKind;

// Fields are read in the order below and the first failure ends the read, so input lacking both
// `id` and `kind` reports only `id`. Keys not asked for are ignored.
Read<CanvasNode> Decode<CanvasNode>::read(const value& v) {
  if (!v.is_object()) return invalid_type(v, "struct CanvasNode");
  const object& o = v.get_object();
  auto field = [&](std::string_view key) -> Read<const value*> {
    const value* f = o.if_contains(key);
    if (f == nullptr) return JsonError{fmt::format("missing field `{}`", key)};
    return f;
  };
  auto text = [&](std::string_view key) -> Read<std::string> {
    BOOST_OUTCOME_TRY(const value* f, field(key));
    return decode<std::string>(*f);
  };
  // An absent key counts as no value here, whereas `field` makes it an error. Only `parent_id`,
  // `image_id` and `name` may be left out.
  auto optional_text = [&](std::string_view key) -> Read<std::optional<std::string>> {
    const value* f = o.if_contains(key);
    if (f == nullptr) return std::optional<std::string>{};
    return decode<std::optional<std::string>>(*f);
  };
  auto number = [&](std::string_view key) -> Read<double> {
    BOOST_OUTCOME_TRY(const value* f, field(key));
    return decode<double>(*f);
  };
  CanvasNode n;
  BOOST_OUTCOME_TRY(n.id, text("id"));
  BOOST_OUTCOME_TRY(n.canvas_id, text("canvas_id"));
  BOOST_OUTCOME_TRY(const value* kind, field("kind"));
  // `k` is the position in this list, so "shots" gives 2 and is cast straight to the kind.
  BOOST_OUTCOME_TRY(auto k, read_variant(*kind, {"card", "group", "shots", "shot"}));
  n.kind = static_cast<NodeKind>(k);
  BOOST_OUTCOME_TRY(n.parent_id, optional_text("parent_id"));
  BOOST_OUTCOME_TRY(n.image_id, optional_text("image_id"));
  BOOST_OUTCOME_TRY(n.x, number("x"));
  BOOST_OUTCOME_TRY(n.y, number("y"));
  BOOST_OUTCOME_TRY(n.w, number("w"));
  BOOST_OUTCOME_TRY(n.h, number("h"));
  BOOST_OUTCOME_TRY(n.z, number("z"));
  BOOST_OUTCOME_TRY(n.name, optional_text("name"));
  BOOST_OUTCOME_TRY(const value* folded, field("folded"));
  BOOST_OUTCOME_TRY(n.folded, decode<bool>(*folded));
  BOOST_OUTCOME_TRY(const value* data, field("data"));
  // The reverse of `held`: the JSON value becomes text again. The key is required, but its type is
  // not checked here.
  n.data = sorted(*data);
  return n;
}

}  // namespace quorvella_base::json
