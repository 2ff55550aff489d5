#pragma once
// The current person's picture composer of a film (`generator_state`, one row per film and
// person) and the references of a composer as the window shows them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::repo::generator {

using models::GeneratorState;
using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;

// Empty prompt, the catalogue's first model, aspect "1:1", count 4, nothing else.
GenSettings new_composer();

// The person's draft, or the default at revision 0 stamped with the film's creation; a missing
// film is NotFound "generator for {id}". References that don't read are an empty list.
Result<GeneratorState> read_generator(const db::Connection& c, std::string_view project_id);
// What a write does with the stored strip. A write that leaves it alone keeps the stored text,
// so references that no longer read are never replaced by an empty list behind the person's back.
enum class Strip { write, keep };
// Stores the draft as the person's row, raising its revision; run inside the caller's unit.
Result<void> write_generator_tx(const db::Connection& c, std::string_view project_id, const GenSettings& settings,
                                Strip strip = Strip::write);
// `read_generator` on the writer.
Result<GeneratorState> get_generator(const db::Conn& c, std::string_view project_id);

// Single fields of the composer to replace; none leaves the field (and so never clears the
// resolution). The strip and the video settings are never touched.
struct GenPatch {
  std::optional<std::string> prompt;
  std::optional<std::string> model_id;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> count;
  std::optional<std::string> resolution;
};

// Replaces the whole composer (video settings are not kept); with `expected`, only while the
// stored revision is still that one. Answers the state as stored.
Result<GeneratorState> set_generator(const db::Conn& c, std::string_view project_id, const GenSettings& settings,
                                     std::optional<std::int64_t> expected);
// Answers the state as stored; no value is checked against the catalogue here.
Result<GeneratorState> patch_generator(const db::Conn& c, std::string_view project_id, const GenPatch& patch);

// One edit of the reference strip, tagged by "op" in JSON.
namespace ref_op {
struct Add {
  std::string source;
  quorvella_gen::models::RefKind kind = quorvella_gen::models::RefKind::plain;
  std::optional<std::uint64_t> at;  // none: the end
};
struct Remove {
  std::string id;
};
struct SetKind {
  std::string id;
  quorvella_gen::models::RefKind kind = quorvella_gen::models::RefKind::plain;
};
struct Move {
  std::string id;
  std::uint64_t to = 0;
};
struct KeepFirst {
  std::uint64_t n = 0;
};
}  // namespace ref_op
using RefOp = std::variant<ref_op::Add, ref_op::Remove, ref_op::SetKind, ref_op::Move, ref_op::KeepFirst>;

// Applies the edit to the person's strip and answers the state as stored; a refusal changes nothing.
Result<GeneratorState> edit_references(const db::Conn& c, std::string_view project_id, const RefOp& op);
// Empties the prompt and the strip only while the composer is still at `revision`; true when it did.
Result<bool> clear_after_generate(const db::Conn& c, std::string_view project_id, std::int64_t revision);

// One reference as the window's strip shows it.
struct RefView {
  std::string id;
  std::string source;
  quorvella_gen::models::RefKind kind = quorvella_gen::models::RefKind::plain;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> w;
  std::optional<std::int64_t> h;
  bool missing = false;
  std::optional<std::string> label;
  std::optional<std::string> asset_kind;
  std::optional<std::string> image_id;
};

// Every key present, in field order.
boost::json::value to_json(const RefView& v);

// What each reference shows now, in order; holds the writer throughout and writes nothing.
Result<std::vector<RefView>> resolve_refs(const db::Conn& c, std::string_view project_id, std::span<const Ref> refs);

}  // namespace quorvella_core::repo::generator

// Keys other than the five are ignored; the array form holds all five in order.
template <>
struct quorvella_base::json::Decode<quorvella_core::repo::generator::GenPatch> {
  static Read<quorvella_core::repo::generator::GenPatch> read(const boost::json::value& v);
};
// An object tagged by "op": "add", "remove", "set_kind", "move" or "keep_first".
template <>
struct quorvella_base::json::Decode<quorvella_core::repo::generator::RefOp> {
  static Read<quorvella_core::repo::generator::RefOp> read(const boost::json::value& v);
};
