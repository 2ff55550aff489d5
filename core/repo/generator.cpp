/*
 * Stores a draft of picture settings for each project and person, edits its list of references,
 * and looks up what each reference currently shows. The public edits pass through one helper that
 * reads the draft, lets a callback change it, writes it and reads it back in a single atomic unit.
 * Each write raises the stored revision, which lets a caller detect that the draft changed since
 * it was read. A draft that was never saved reads as revision 0 with default settings, and its
 * first write stores revision 1. The decoders at the end turn JSON into the patch and reference
 * edits applied here.
 */
#include "core/repo/generator.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/blobs/gone.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/settings.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_gen::models {
// Placed in the namespace of RefKind, where argument-dependent lookup can find it from generic
// JSON code.
static boost::json::value json_value(RefKind k) { return to_json(k); }
}  // namespace quorvella_gen::models

namespace quorvella_core::repo::generator {

namespace json = quorvella_base::json;
namespace gm = quorvella_gen::models;

// Boost.Describe sees only the members listed here, so a field added to RefView must be added to
// this list as well to appear in its JSON.
BOOST_DESCRIBE_STRUCT(RefView, (), (id, source, kind, thumb_path, w, h, missing, label, asset_kind, image_id))

json::value to_json(const RefView& v) { return json::to_value(v); }

GenSettings new_composer() {
  GenSettings s;
  const auto rows = quorvella_gen::capabilities::models();
  // With an empty catalogue model_id keeps its initial value, since front() needs at least one
  // row.
  if (!rows.empty()) s.model_id = rows.front().id;
  s.aspect = "1:1";
  s.count = 4;
  return s;
}

// Three outcomes: the person's stored row, a default draft when the project exists without one, or
// not found when the project doesn't exist either.
Result<GeneratorState> read_generator(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto person, settings::current_user(c));
  // Columns are fetched by position, so the select list and the indexes 0 to 7 must be changed
  // together.
  BOOST_OUTCOME_TRY(auto found, read::one(
                                     c,
                                     "SELECT revision, prompt, model_id, aspect, count, reference_ids_json, "
                                     "updated_at, resolution FROM generator_state WHERE project_id = ?1 AND "
                                     "user_id = ?2",
                                     [](const db::Row& row) -> Result<GeneratorState> {
                                       GeneratorState g;
                                       BOOST_OUTCOME_TRY(g.revision, row.get<std::int64_t>(0));
                                       BOOST_OUTCOME_TRY(g.settings.prompt, row.get<std::string>(1));
                                       BOOST_OUTCOME_TRY(g.settings.model_id, row.get<std::string>(2));
                                       BOOST_OUTCOME_TRY(g.settings.aspect, row.get<std::string>(3));
                                       BOOST_OUTCOME_TRY(g.settings.count, row.get<std::uint32_t>(4));
                                       BOOST_OUTCOME_TRY(auto refs, row.get<std::string>(5));
                                       // References that no longer read are dropped; the next write stores valid ones.
                                       if (auto parsed = gm::read_refs(refs))
                                         g.settings.references = std::move(parsed).value();
                                       BOOST_OUTCOME_TRY(g.updated_at, row.get<std::string>(6));
                                       BOOST_OUTCOME_TRY(g.settings.resolution,
                                                         row.get<std::optional<std::string>>(7));
                                       return g;
                                     },
                                     project_id, person));
  if (found) return std::move(*found);
  // Reached only without a stored row. This one query both proves that the project exists and
  // supplies the timestamp for the default draft.
  BOOST_OUTCOME_TRY(auto created,
                    c.query_optional<std::string>("SELECT created_at FROM projects WHERE id = ?1", project_id));
  if (!created) return Error::not_found(fmt::format("generator for {}", project_id));
  // Nothing is inserted by reading. Because stored rows start at revision 1, revision 0 marks a
  // draft that has not been saved.
  return GeneratorState{0, new_composer(), std::move(*created)};
}

// Inserts or updates in one statement keyed by project and person. The database counts the
// revision itself, so the caller's copy of the state still holds the old number afterwards.
Result<void> write_generator_tx(const db::Connection& c, std::string_view project_id, const GenSettings& s,
                                Strip strip) {
  // A new row always takes the strip; an update leaves the stored text unless asked.
  static const std::string keep =
      "INSERT INTO generator_state (project_id, revision, prompt, model_id, aspect, count, reference_ids_json, "
      "updated_at, resolution, user_id) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(project_id, user_id) DO UPDATE SET revision = revision + 1, prompt = excluded.prompt, "
      "model_id = excluded.model_id, aspect = excluded.aspect, count = excluded.count, "
      "updated_at = excluded.updated_at, resolution = excluded.resolution";
  // Extends the SET list by plain appending, so the base statement must keep ending inside that
  // list.
  static const std::string write = keep + ", reference_ids_json = excluded.reference_ids_json";
  BOOST_OUTCOME_TRY(auto person, settings::current_user(c));
  // Both statements take the same nine parameters. The references are bound even when an update
  // leaves them alone, because the insert branch needs them for a new row.
  BOOST_OUTCOME_TRY(c.execute(strip == Strip::write ? write : keep, project_id, s.prompt, s.model_id, s.aspect,
                              static_cast<std::int64_t>(s.count), gm::write(s.references), db::now(), s.resolution,
                              person));
  return success();
}

Result<GeneratorState> get_generator(const db::Conn& c, std::string_view project_id) {
  return read_generator(*c.conn(), project_id);
}

namespace {

// Where a source's picture is looked up, by the source's kind.
constexpr const char* image_table = "(SELECT * FROM images_here WHERE hidden_at IS NULL)";
constexpr const char* upload_table = "uploads_here";
// The result is spliced in after FROM, so each choice has to offer id, project_id, path,
// thumb_path, w and h. The views returned point at literals or at a static string and so stay
// valid after the call. Hidden images are filtered out, and the inner join gives no row for a
// variant that has no look.
std::string_view table_of(gm::Source::Kind k) {
  switch (k) {
    case gm::Source::Kind::image:
      return image_table;
    case gm::Source::Kind::upload:
      return upload_table;
    case gm::Source::Kind::variant:
      break;
  }
  // An asset or variant shows its look.
  static const std::string folder_table =
      "(SELECT s.id AS id, s.project_id AS project_id, i.path AS path, i.thumb_path AS thumb_path, i.w AS w, "
      "i.h AS h, i.id AS image_id FROM live_scenes s JOIN images_here i ON i.id = " +
      rules::look("s") + " WHERE s.kind IN ('asset','variant'))";
  return folder_table;
}

// Builds the view from pessimistic defaults and fills in what can be found. A picture that can't
// be found is a normal result with missing set; only a failed query becomes an error.
Result<RefView> resolve_one(const db::Connection& c, std::string_view project_id, const Ref& ref) {
  // The values follow the field order of RefView. The missing flag starts as true, so a source
  // that doesn't parse or has no row is reported as missing without further work.
  RefView v{ref.id,       ref.source, ref.kind,     std::nullopt, std::nullopt,
            std::nullopt, true,       std::nullopt, std::nullopt, std::nullopt};
  const auto source = gm::Source::parse(ref.source);
  if (!source) return v;
  // The result is an optional inside an optional: the outer one says whether a row was found, the
  // inner one whether its path is set. The callback also writes the thumbnail and size straight
  // into the view.
  BOOST_OUTCOME_TRY(auto path, read::one(c,
                                          fmt::format("SELECT path, thumb_path, w, h FROM {} WHERE id = ?1 AND "
                                                      "project_id = ?2",
                                                      table_of(source->kind)),
                                          [&](const db::Row& r) -> Result<std::optional<std::string>> {
                                            BOOST_OUTCOME_TRY(v.thumb_path, r.get<std::optional<std::string>>(1));
                                            BOOST_OUTCOME_TRY(v.w, r.get<std::optional<std::int64_t>>(2));
                                            BOOST_OUTCOME_TRY(v.h, r.get<std::optional<std::int64_t>>(3));
                                            return r.get<std::optional<std::string>>(0);
                                          },
                                          source->id, project_id));
  // Only a found row can clear the missing flag, and then the file check decides. A null path is
  // passed on as empty text.
  if (path) {
    v.missing = blobs::file_gone(c, project_id, path->value_or(""));
  }
  // This runs whether or not a row was found, so a missing image still carries its image id.
  switch (source->kind) {
    case gm::Source::Kind::image:
      v.image_id = source->id;
      break;
    case gm::Source::Kind::upload:
      break;
    case gm::Source::Kind::variant: {
      // The label doesn't depend on the picture: a variant without a look can still show its name
      // and kind while it stays marked as missing.
      BOOST_OUTCOME_TRY(auto label, assets::variant_label_conn(c, project_id, source->id));
      if (label) {
        v.label = std::move(label->label);
        v.asset_kind = std::move(label->kind);
        v.image_id = std::move(label->image_id);
      }
      break;
    }
  }
  return v;
}

}  // namespace

// Gives one view for each reference, in the same order, so the caller can match them by index. The
// first failed query ends the call, and no partial list is returned.
Result<std::vector<RefView>> resolve_refs(const db::Conn& c, std::string_view project_id, std::span<const Ref> refs) {
  auto w = c.conn();
  std::vector<RefView> out;
  out.reserve(refs.size());
  for (const Ref& ref : refs) {
    BOOST_OUTCOME_TRY(auto v, resolve_one(*w, project_id, ref));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quorvella_core::repo::generator

namespace quorvella_core::repo::generator {

namespace {

// Names both revisions: expecting 3 while 5 is stored says "changed since revision 3 (now 5)".
Error stale(std::int64_t expected, std::int64_t now) {
  return Error::rejected(
      fmt::format("generator changed since revision {} (now {}); re-read it before writing", expected, now));
}

// Read, change, write and read back in one unit, so nothing comes between the check and the write.
template <class F>
Result<GeneratorState> rewrite(const db::Conn& c, std::string_view project_id, Strip strip, F&& change) {
  // The callback gets the same connection, so its lookups belong to the same unit as the write. If
  // it returns an error, the write is never reached.
  return c.atomic([&](db::Tx& tx) -> Result<GeneratorState> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto state, read_generator(w, project_id));
    BOOST_OUTCOME_TRY(change(w, state));
    BOOST_OUTCOME_TRY(write_generator_tx(w, project_id, state.settings, strip));
    // Read again rather than returning the local state, whose revision and updated_at are those
    // from before the write.
    return read_generator(w, project_id);
  });
}

const Error gone_ref = Error::rejected("That reference is no longer in the generator");

// The reference Remove, SetKind and Move name.
std::string_view id_of(const RefOp& op) {
  if (const auto* r = std::get_if<ref_op::Remove>(&op)) return r->id;
  if (const auto* k = std::get_if<ref_op::SetKind>(&op)) return k->id;
  if (const auto* m = std::get_if<ref_op::Move>(&op)) return m->id;
  // Add and KeepFirst carry no id; edit_references deals with both before it asks for one.
  return {};
}

// Gives end() when no reference has the id. Callers must test for that before using or erasing the
// position.
std::vector<Ref>::iterator find_ref(std::vector<Ref>& refs, std::string_view id) {
  return std::find_if(refs.begin(), refs.end(), [&](const Ref& r) { return r.id == id; });
}

// Checks run in order: duplicate, existence in the project, then the model's limit. Only the
// settings in memory change here; rewrite stores them.
Result<void> add_ref(const db::Connection& w, std::string_view project_id, GenSettings& s, const ref_op::Add& op) {
  auto& refs = s.references;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Duplicates are found by comparing the source text, whatever the kind. The message counts
    // from 1, so a match at index 1 reads "Already reference 2".
    if (refs[i].source == op.source) return Error::rejected(fmt::format("Already reference {}", i + 1));
  }
  const auto source = gm::Source::parse(op.source);
  bool found = false;
  if (source) {
    // Uses the same tables as resolve_one, so a hidden image or a variant without a look can't be
    // added.
    BOOST_OUTCOME_TRY(auto one, w.query_optional<std::int64_t>(
                                    fmt::format("SELECT 1 FROM {} WHERE id = ?1 AND project_id = ?2",
                                                table_of(source->kind)),
                                    source->id, project_id));
    found = one.has_value();
  }
  if (!found) {
    // A variant that exists but has no picture gets a message naming it and telling the person
    // what to do. An unknown variant falls through to the general refusal.
    if (source && source->kind == gm::Source::Kind::variant) {
      BOOST_OUTCOME_TRY(auto label, assets::variant_label_conn(w, project_id, source->id));
      if (label) return Error::rejected(fmt::format("@{} has no locked image yet. Lock one in its tab.", label->label));
    }
    return Error::rejected("That image isn't in this project");
  }
  auto row = quorvella_gen::capabilities::model(s.model_id);
  if (!row) return Error::rejected(fmt::format("unknown model {}", s.model_id));
  // The limit belongs to the model currently in the draft. With a maximum of 4, a fifth reference
  // is refused, and so is any addition to a list that is already longer.
  if (refs.size() >= row.value().max_references) {
    return Error::rejected(
        fmt::format("{} takes {} references; remove one first", row.value().label, row.value().max_references));
  }
  Ref made = Ref::make(op.source, op.kind);
  // With two references, position 1 inserts between them and position 2 is the end. A larger
  // position, or none, also appends.
  const auto at = op.at && *op.at <= refs.size() ? refs.begin() + static_cast<std::ptrdiff_t>(*op.at) : refs.end();
  refs.insert(at, std::move(made));
  return success();
}

}  // namespace

Result<GeneratorState> set_generator(const db::Conn& c, std::string_view project_id, const GenSettings& settings,
                                     std::optional<std::int64_t> expected) {
  return rewrite(c, project_id, Strip::write, [&](const db::Connection&, GeneratorState& state) -> Result<void> {
    // Compared inside the atomic unit with the revision just read. Without an expected revision
    // the new settings replace whatever is stored.
    if (expected && *expected != state.revision) return stale(*expected, state.revision);
    state.settings = settings;
    return success();
  });
}

// Keeps the stored reference text, even text that read_generator could not parse and so shows as
// an empty list. A patch with no fields set still writes and raises the revision.
Result<GeneratorState> patch_generator(const db::Conn& c, std::string_view project_id, const GenPatch& patch) {
  return rewrite(c, project_id, Strip::keep, [&](const db::Connection&, GeneratorState& state) -> Result<void> {
    GenSettings& s = state.settings;
    if (patch.prompt) s.prompt = *patch.prompt;
    if (patch.model_id) s.model_id = *patch.model_id;
    if (patch.aspect) s.aspect = *patch.aspect;
    if (patch.count) s.count = *patch.count;
    if (patch.resolution) s.resolution = *patch.resolution;
    return success();
  });
}

// Writes the list back as it was parsed plus this edit, so stored reference text that didn't parse
// is replaced here. Errors from the callback leave before the write.
Result<GeneratorState> edit_references(const db::Conn& c, std::string_view project_id, const RefOp& op) {
  return rewrite(c, project_id, Strip::write, [&](const db::Connection& w, GeneratorState& state) -> Result<void> {
    auto& refs = state.settings.references;
    if (const auto* add = std::get_if<ref_op::Add>(&op)) return add_ref(w, project_id, state.settings, *add);
    if (const auto* keep = std::get_if<ref_op::KeepFirst>(&op)) {
      // Only ever shortens: keeping 5 of 3 leaves all 3, and keeping 0 empties the list. The size
      // test stops resize from adding blank references.
      if (refs.size() > keep->n) refs.resize(keep->n);
      return success();
    }
    const std::string_view id = id_of(op);
    auto at = find_ref(refs, id);
    if (at == refs.end()) return gone_ref;
    if (std::holds_alternative<ref_op::Remove>(op)) {
      refs.erase(at);
    } else if (const auto* kind = std::get_if<ref_op::SetKind>(&op)) {
      at->kind = kind->kind;
    } else if (const auto* move = std::get_if<ref_op::Move>(&op)) {
      // The target position counts after the removal. Moving a to 1 in a, b, c first leaves b, c
      // and then gives b, a, c; a target of 9 is capped at 2 and gives b, c, a. The element is
      // moved out first because erase destroys it and invalidates the iterator.
      Ref moved = std::move(*at);
      refs.erase(at);
      const std::size_t to = std::min<std::uint64_t>(move->to, refs.size());
      refs.insert(refs.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    }
    return success();
  });
}

// The revision check protects edits made since the caller read the draft. Answering false is a
// normal outcome, not an error, and leaves the draft and its revision untouched.
Result<bool> clear_after_generate(const db::Conn& c, std::string_view project_id, std::int64_t revision) {
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto state, read_generator(w, project_id));
    if (state.revision != revision) return false;
    state.settings.prompt.clear();
    state.settings.references.clear();
    // Uses the default strip mode, which stores the emptied list too; model, aspect, count and
    // resolution are written back unchanged.
    BOOST_OUTCOME_TRY(write_generator_tx(w, project_id, state.settings));
    return true;
  });
}

}  // namespace quorvella_core::repo::generator

namespace quorvella_base::json {

using quorvella_core::repo::generator::GenPatch;
using quorvella_core::repo::generator::RefOp;
namespace ref_op = quorvella_core::repo::generator::ref_op;
using quorvella_gen::models::RefKind;

// An absent key stays empty, which patch_generator takes as leave this field alone. The 5 is the
// number of fields read, so a new field has to change both.
Read<GenPatch> Decode<GenPatch>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "GenPatch", 5));
  GenPatch p;
  BOOST_OUTCOME_TRY(p.prompt, f.optional<std::string>("prompt"));
  BOOST_OUTCOME_TRY(p.model_id, f.optional<std::string>("model_id"));
  BOOST_OUTCOME_TRY(p.aspect, f.optional<std::string>("aspect"));
  BOOST_OUTCOME_TRY(p.count, f.optional<std::uint32_t>("count"));
  BOOST_OUTCOME_TRY(p.resolution, f.optional<std::string>("resolution"));
  return p;
}

Read<RefOp> Decode<RefOp>::read(const value& v) {
  if (!v.is_object()) return invalid_type(v, "internally tagged enum RefOp");
  const value* tag = v.get_object().if_contains("op");
  if (tag == nullptr) return JsonError{"missing field `op`"};
  // Yields the position of the tag in this list, so "set_kind" gives 2. The order of the names and
  // the case numbers below must stay in step.
  BOOST_OUTCOME_TRY(auto which, read_variant(*tag, {"add", "remove", "set_kind", "move", "keep_first"}));
  switch (which) {
    case 0: {
      BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Add", 3));
      ref_op::Add op;
      BOOST_OUTCOME_TRY(op.source, f.required<std::string>("source"));
      // An addition may leave out its kind and gets plain, while changing a kind requires one.
      BOOST_OUTCOME_TRY(op.kind, f.defaulted<RefKind>("kind", RefKind::plain));
      BOOST_OUTCOME_TRY(op.at, f.optional<std::uint64_t>("at"));
      return RefOp(std::move(op));
    }
    case 1: {
      BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Remove", 1));
      ref_op::Remove op;
      BOOST_OUTCOME_TRY(op.id, f.required<std::string>("id"));
      return RefOp(std::move(op));
    }
    case 2: {
      BOOST_OUTCOME_TRY(auto f, Fields::of(v, "SetKind", 2));
      ref_op::SetKind op;
      BOOST_OUTCOME_TRY(op.id, f.required<std::string>("id"));
      BOOST_OUTCOME_TRY(op.kind, f.required<RefKind>("kind"));
      return RefOp(std::move(op));
    }
    case 3: {
      BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Move", 2));
      ref_op::Move op;
      BOOST_OUTCOME_TRY(op.id, f.required<std::string>("id"));
      BOOST_OUTCOME_TRY(op.to, f.required<std::uint64_t>("to"));
      return RefOp(std::move(op));
    }
    // Handles index 4, "keep_first". A name appended to the list without its own case would also
    // land here.
    default: {
      BOOST_OUTCOME_TRY(auto f, Fields::of(v, "KeepFirst", 1));
      ref_op::KeepFirst op;
      BOOST_OUTCOME_TRY(op.n, f.required<std::uint64_t>("n"));
      return RefOp(op);
    }
  }
}

}  // namespace quorvella_base::json
