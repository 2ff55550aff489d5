#pragma once
// The current person's picture composer of a film (`generator_state`, one row per film and
// person) and the references of a composer as the window shows them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// Stores the draft as the person's row, raising its revision; run inside the caller's unit.
Result<void> write_generator_tx(const db::Connection& c, std::string_view project_id, const GenSettings& settings);
// `read_generator` on the writer.
Result<GeneratorState> get_generator(const db::Conn& c, std::string_view project_id);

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
