/*
 * Turns the JSON batch sent by the page into typed canvas operations, or into the first error met.
 * Control runs from from_args to read, then to op for each element, which picks a variant by its
 * "op" text and hands the nested record to that record's reader. The record readers fill a
 * default-built struct through a table of keys, which members walks. Nothing here touches the
 * database, and no state outlives a call. An error at any depth ends the whole batch, so a caller
 * gets every operation or none.
 */
#include "core/canvas/ops.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/overload.hpp"

namespace quorvella_core::canvas::ops {

namespace json = quorvella_base::json;
using quorvella_base::JsonError;
using json::Read;
using json::value;

namespace {

// The order is a contract with the switch in op: a name's position here is its case number there,
// so "note_create" at position 3 must stay case 3.
constexpr std::array<std::string_view, 6> tags = {"create", "update", "delete", "note_create", "note_update",
                                                  "note_delete"};

JsonError missing(std::string_view key) { return JsonError{fmt::format("missing field `{}`", key)}; }

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

Read<std::optional<std::string>> optional_text(const value& v) { return json::decode<std::optional<std::string>>(v); }

// Null gives an outer optional that is set around an empty one (clear), a text sets both. The
// absent state never comes from here: without the key this reader isn't run, and the field keeps
// its default.
Read<Change> change(const value& v) {
  if (v.is_null()) return Change(std::optional<std::string>{});
  BOOST_OUTCOME_TRY(auto s, json::decode<std::string>(v));
  return Change(std::move(s));
}

template <class T>
Read<std::optional<T>> given(const value& v) {
  return json::decode<std::optional<T>>(v);
}

Read<model::NodeKind> kind(const value& v) {
  // Points either at the caller's value or at `key`, which is declared outside the branch so that
  // it lives until the name is read. With {"shot": 1} only the key counts; the 1 is not looked at.
  const value* name = &v;
  value key;
  // A kind may also come as a map whose one key is its name.
  if (v.is_object() && v.get_object().size() == 1) {
    key = value(v.get_object().begin()->key());
    name = &key;
  } else if (!v.is_string()) {
    return json::invalid_type(v, "string or map");
  }
  BOOST_OUTCOME_TRY(auto i, json::read_variant(*name, {"card", "group", "shots", "shot"}));
  // The cast holds only while the names above stand in the order NodeKind declares them: "shots"
  // is 2 in both.
  return static_cast<model::NodeKind>(i);
}

// Reads the members of a record the page sent: each known key through its reader, in the
// order the object gives them; unknown keys refused or skipped.
struct Member {
  std::string_view key;
  std::function<Read<void>(const value&)> read;
  bool required = false;
};

// Stops at the first bad key in the object's order, and looks for missing keys only after that
// walk, so a wrong value is reported before a missing one. On failure the record may be half
// filled; callers return the error and drop it.
Read<void> members(const value& v, std::string_view record, std::span<const Member> known, bool strict) {
  if (!v.is_object()) return json::invalid_type(v, fmt::format("struct {}", record));
  std::vector<bool> seen(known.size(), false);
  for (const auto& kv : v.get_object()) {
    std::size_t i = 0;
    while (i < known.size() && known[i].key != std::string_view(kv.key())) ++i;
    if (i == known.size()) {
      if (!strict) continue;
      std::vector<std::string_view> keys;
      for (const Member& m : known) keys.push_back(m.key);
      return JsonError{fmt::format("unknown field `{}`, expected {}", std::string_view(kv.key()), one_of(keys))};
    }
    // Presence is what counts as seen: a required key holding null isn't missing, and its reader
    // decides whether null will do.
    seen[i] = true;
    BOOST_OUTCOME_TRY(known[i].read(kv.value()));
  }
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i].required && !seen[i]) return missing(known[i].key);
  }
  return quorvella_base::outcome::success();
}

// Stores what `read` gives into `out`.
template <class T, class F>
std::function<Read<void>(const value&)> into(T& out, F read) {
  // The target is held by reference, so the record must be declared before its table and stay in
  // place until members returns. A failed read leaves the target as it was.
  return [&out, read](const value& v) -> Read<void> {
    BOOST_OUTCOME_TRY(out, read(v));
    return quorvella_base::outcome::success();
  };
}

auto text = [](const value& v) { return json::decode<std::string>(v); };
auto number = [](const value& v) { return json::decode<double>(v); };
auto flag = [](const value& v) { return json::decode<bool>(v); };

Read<NewNode> new_node(const value& v) {
  NewNode n;
  // The array size must equal the number of entries. A spare slot would have an empty key and an
  // empty function, and calling that throws. Keys not given keep the struct's defaults: only "id"
  // and "kind" gives a node at 0, 0, unfolded, with {} as data.
  const std::array<Member, 12> known = {{
      {"id", into(n.id, text), true},
      {"kind", into(n.kind, kind), true},
      {"parent_id", into(n.parent_id, optional_text)},
      {"image_id", into(n.image_id, optional_text)},
      {"x", into(n.x, number)},
      {"y", into(n.y, number)},
      {"w", into(n.w, number)},
      {"h", into(n.h, number)},
      {"z", into(n.z, number)},
      {"name", into(n.name, optional_text)},
      {"folded", into(n.folded, flag)},
      {"data", into(n.data, [](const value& d) -> Read<value> { return d; })},
  }};
  BOOST_OUTCOME_TRY(members(v, "NewNode", known, true));
  return n;
}

// No key is required, so {} is a valid patch that changes nothing. {"name": null, "x": 5} clears
// the name, sets x and leaves the rest alone.
Read<NodePatch> node_patch(const value& v) {
  NodePatch p;
  const std::array<Member, 10> known = {{
      {"parent_id", into(p.parent_id, change)},
      {"image_id", into(p.image_id, change)},
      {"x", into(p.x, given<double>)},
      {"y", into(p.y, given<double>)},
      {"w", into(p.w, given<double>)},
      {"h", into(p.h, given<double>)},
      {"z", into(p.z, given<double>)},
      {"name", into(p.name, change)},
      {"folded", into(p.folded, given<bool>)},
      {"data",
       into(p.data, [](const value& d) -> Read<std::optional<value>> {
         // Needs its own branch because a JSON value can itself be null: wrapping it would give a
         // set optional, which reads as new data.
         if (d.is_null()) return std::optional<value>{};
         return std::optional<value>(d);
       })},
  }};
  BOOST_OUTCOME_TRY(members(v, "NodePatch", known, true));
  return p;
}

Read<NewNote> new_note(const value& v) {
  NewNote n;
  const std::array<Member, 10> known = {{
      {"id", into(n.id, text), true},
      {"node_id", into(n.node_id, optional_text)},
      {"image_id", into(n.image_id, optional_text)},
      {"x", into(n.x, number), true},
      {"y", into(n.y, number), true},
      {"text", into(n.text, text), true},
      {"author", into(n.author, optional_text)},
      {"author_id", into(n.author_id, optional_text)},
      {"created_at", into(n.created_at, optional_text)},
      {"done_at", into(n.done_at, optional_text)},
  }};
  // Unknown keys are skipped for notes, while the node records refuse them.
  BOOST_OUTCOME_TRY(members(v, "NewNote", known, false));
  return n;
}

Read<NotePatch> note_patch(const value& v) {
  NotePatch p;
  const std::array<Member, 6> known = {{
      {"node_id", into(p.node_id, change)},
      {"image_id", into(p.image_id, change)},
      {"x", into(p.x, given<double>)},
      {"y", into(p.y, given<double>)},
      {"text", into(p.text, optional_text)},
      {"done", into(p.done, given<bool>)},
  }};
  BOOST_OUTCOME_TRY(members(v, "NotePatch", known, false));
  return p;
}

// The member a variant needs, through its reader.
template <class F>
auto member(const json::object& o, std::string_view key, F read) -> decltype(read(std::declval<const value&>())) {
  // Only an absent key is missing; one holding null is found and goes to the reader.
  const value* v = o.if_contains(key);
  if (v == nullptr) return missing(key);
  return read(*v);
}

// Members of the operation other than the ones its variant asks for are ignored, even where the
// record inside is strict. {"op": "update", "id": "n1", "set": {"x": 5}} takes case 1 and becomes
// an Update with only x set.
Read<CanvasOp> op(const value& v) {
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum CanvasOp");
  const json::object& o = v.get_object();
  const value* tag = o.if_contains("op");
  if (tag == nullptr) return missing("op");
  if (!tag->is_string()) return json::invalid_type(*tag, "variant identifier");
  BOOST_OUTCOME_TRY(auto i, json::read_variant(*tag, {tags[0], tags[1], tags[2], tags[3], tags[4], tags[5]}));
  switch (i) {
    case 0: {
      BOOST_OUTCOME_TRY(auto node, member(o, "node", new_node));
      return CanvasOp(Create{std::move(node)});
    }
    case 1: {
      BOOST_OUTCOME_TRY(auto id, member(o, "id", text));
      BOOST_OUTCOME_TRY(auto set, member(o, "set", node_patch));
      return CanvasOp(Update{std::move(id), std::move(set)});
    }
    case 2: {
      BOOST_OUTCOME_TRY(auto id, member(o, "id", text));
      return CanvasOp(Delete{std::move(id)});
    }
    case 3: {
      BOOST_OUTCOME_TRY(auto note, member(o, "note", new_note));
      return CanvasOp(NoteCreate{std::move(note)});
    }
    case 4: {
      BOOST_OUTCOME_TRY(auto id, member(o, "id", text));
      BOOST_OUTCOME_TRY(auto set, member(o, "set", note_patch));
      return CanvasOp(NoteUpdate{std::move(id), std::move(set)});
    }
    default: {
      BOOST_OUTCOME_TRY(auto id, member(o, "id", text));
      return CanvasOp(NoteDelete{std::move(id)});
    }
  }
}

}  // namespace

// The reference points into `op`, so it must not outlive it. The last lambda serves the variants
// that hold `id` directly; a new variant without one needs its own lambda. The spelled-out return
// types keep the lambdas from returning copies.
const std::string& id_of(const CanvasOp& op) {
  return std::visit(quorvella_base::Overload{
                        [](const Create& c) -> const std::string& { return c.node.id; },
                        [](const NoteCreate& c) -> const std::string& { return c.note.id; },
                        [](const auto& other) -> const std::string& { return other.id; },
                    },
                    op);
}

// Keeps the order of the array, and an empty array is an empty batch, not an error.
Read<std::vector<CanvasOp>> read(const value& ops) {
  if (!ops.is_array()) return json::invalid_type(ops, "a sequence");
  std::vector<CanvasOp> out;
  out.reserve(ops.get_array().size());
  for (const value& v : ops.get_array()) {
    BOOST_OUTCOME_TRY(auto one, op(v));
    out.push_back(std::move(one));
  }
  return out;
}

Read<std::vector<CanvasOp>> from_args(const json::object& args) {
  const value* ops = args.if_contains("ops");
  if (ops == nullptr) return JsonError{"command canvas_apply missing required key ops"};
  return read(*ops);
}

}  // namespace quorvella_core::canvas::ops

namespace quorvella_base::json {

Read<quorvella_core::canvas::ops::CanvasOp> Decode<quorvella_core::canvas::ops::CanvasOp>::read(const value& v) {
  return quorvella_core::canvas::ops::op(v);
}

}  // namespace quorvella_base::json
