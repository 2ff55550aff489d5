// The batches of node and note operations declared in core/canvas/write.hpp.

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/overload.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/read.hpp"
#include "core/repo/text.hpp"
#include "core/sharing/sharing.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::canvas::write {

namespace json = quorvella_base::json;
using model::CanvasNode;
using model::NodeKind;

namespace {

// Ids and data are limited in bytes, notes and author names in characters, shots in milliseconds.
// The refusal texts below repeat some of these numbers (4000 characters, 4 KB, 0.5 s to 10 min),
// so a changed limit needs its text changed too.
constexpr std::size_t most_id_bytes = 64;
constexpr std::size_t most_data_bytes = 4096;
constexpr std::size_t most_note_chars = 4000;
constexpr std::size_t most_author_chars = 80;
constexpr std::int64_t shortest_shot_ms = 500;
constexpr std::int64_t longest_shot_ms = 600000;

constexpr std::string_view undo_refused = "That changed since (the assistant edited it), so it wasn't undone";

// ASCII letters, digits, - and _ only, 1 to 64 bytes; the ranges are spelled out so the locale has
// no say.
Result<void> check_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= most_id_bytes && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
  if (!ok) return rejected("That id isn't valid");
  return success();
}

// NaN and the infinities are stopped here because later range tests such as w < 0 are false for
// NaN and would let it through.
Result<void> check_position(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return rejected("A position isn't a number");
  }
  return success();
}

// `count` decimal digits at `at`, as a number; none when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

// An RFC 3339 date-time: "2024-05-01T10:00:00Z", with optional fraction and "+02:00" offsets.
bool rfc3339(std::string_view s) {
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return false;
  // Reached only when the seconds at 17 and 18 were read, so the text has at least 19 characters
  // and these positions exist.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return false;
  // 2024 and 2000 are leap years and 1900 is not, so 29 February passes in the first two only.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12) return false;
  const int days = month_days[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day < 1 || *day > days || *hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  // With the sign at i, the hours are at i + 1, the colon at i + 3, the minutes at i + 4 and the
  // end at i + 6. Without a fraction i is 19, so a text with an offset is 25 characters long. Both
  // digits results are tested before s[i + 3], which keeps that index inside the text.
  auto oh = digits(s, i + 1, 2);
  auto om = digits(s, i + 4, 2);
  return oh && om && s[i + 3] == ':' && *oh <= 23 && *om <= 59 && i + 6 == s.size();
}

Result<void> check_time(const std::optional<std::string>& t) {
  if (t && !rfc3339(*t)) return rejected("That time isn't valid");
  return success();
}

// The refusal of a node of `kind` under a parent of `parent`; none when it may go there.
std::optional<std::string_view> nesting(NodeKind kind, std::optional<NodeKind> parent) {
  // Taken together the cases give two chains: Shots at the top level holding shots that hold
  // cards, and groups holding groups or cards. Cards and groups may also stand at the top.
  if (!parent) {
    if (kind == NodeKind::shot) return "A shot goes in Shots";
    return std::nullopt;
  }
  switch (*parent) {
    case NodeKind::card:
      return "A card can't hold anything";
    case NodeKind::shots:
      if (kind == NodeKind::shot) return std::nullopt;
      return "Shots holds shots only";
    case NodeKind::group:
      if (kind == NodeKind::shots) return "Shots can't go inside a group";
      if (kind == NodeKind::shot) return "A shot goes in Shots";
      return std::nullopt;
    case NodeKind::shot:
      if (kind == NodeKind::card) return std::nullopt;
      return "A shot holds images only";
  }
  return std::nullopt;
}

// The same JSON text the row would hold: compact, object keys in byte order.
std::string data_text(const json::value& v) { return json::sorted(v); }

// The undo guard: refuses when another origin touched one of the batch's ids after the base, or
// when revisions after the base are no longer kept.
Result<void> guard(const db::Connection& w, std::string_view canvas_id, std::int64_t base, std::string_view origin,
                   const std::string& batch_ids) {
  // Needs the history after base. With base 7 the revisions from 8 on must still be there: an
  // oldest kept revision of 8 is enough, while 9 means that 8 is gone and what it touched can't be
  // known, so the undo is refused. With base equal to current nothing came after, and this test is
  // skipped.
  BOOST_OUTCOME_TRY(auto current, rows::revision(w, canvas_id));
  if (base < current) {
    BOOST_OUTCOME_TRY(auto oldest, w.query_value<std::optional<std::int64_t>>(
                                       "SELECT MIN(revision) FROM canvas_revisions WHERE canvas_id = ?1", canvas_id));
    if (!oldest || *oldest > base + 1) return rejected(undo_refused);
  }
  // A history text that isn't an array of texts reads as no ids.
  BOOST_OUTCOME_TRY(
      bool touched,
      w.query_value<bool>(
          "SELECT EXISTS (SELECT 1 FROM (SELECT CASE WHEN NOT json_valid(touched_json) THEN '[]' "
          "WHEN json_type(touched_json) <> 'array' THEN '[]' ELSE touched_json END AS ids FROM canvas_revisions "
          "WHERE canvas_id = ?1 AND revision > ?2 AND origin <> ?3) r, json_each(r.ids) t "
          "WHERE t.value IN (SELECT value FROM json_each(?4)) "
          "AND NOT EXISTS (SELECT 1 FROM json_each(r.ids) o WHERE o.type <> 'text'))",
          canvas_id, base, origin, batch_ids));
  // Revisions by the same origin don't count, so a run of undos isn't stopped by its own earlier
  // steps.
  if (touched) return rejected(undo_refused);
  return success();
}

}  // namespace

Error rejected(std::string_view message) { return Error::rejected(std::string(message)); }

Result<std::string> check_text(std::string_view text, std::string_view empty) {
  // The length is counted after trimming, so spaces at the ends don't use up the limit, and the
  // trimmed text is what the callers store.
  std::string_view cut = repo::text::trim(text);
  if (cut.empty()) return rejected(empty);
  if (repo::text::length(cut) > most_note_chars) return rejected("Notes are at most 4000 characters");
  return std::string(cut);
}

Result<Applied> canvas_apply_as(const db::Db& db, std::string_view project_id, std::string_view canvas_id,
                                std::span<const ops::CanvasOp> batch, const rows::BatchTag& tag) {
  // The batch runs in one unit of work: find the canvas, check the undo guard, apply the
  // operations in order, then settle the revision. The first refusal leaves the function at once,
  // before a revision is recorded.
  return db.atomic([&](db::Tx& tx) -> Result<Applied> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto mutation, sync::begin(w, tag.origin));
    // LEFT JOIN, because a canvas without a scene must still be found; its kind is then NULL,
    // which create reads as the film canvas.
    BOOST_OUTCOME_TRY(auto st, w.cached("SELECT c.id, s.kind FROM live_canvases c LEFT JOIN scenes /*all*/ s "
                                        "ON s.id = c.scene_id WHERE c.id = ?1 AND c.project_id = ?2"));
    BOOST_OUTCOME_TRY(st.bind_all(canvas_id, project_id));
    BOOST_OUTCOME_TRY(bool found, st.step());
    if (!found) return rejected("That canvas is gone");
    BOOST_OUTCOME_TRY(auto kind, st.row().get<std::optional<std::string>>(1));
    st.reset();

    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const ops::CanvasOp& op : batch) ids.push_back(ops::id_of(op));
    const std::string id_text = repo::read::id_list(ids);
    if (tag.base) {
      BOOST_OUTCOME_TRY(guard(w, canvas_id, *tag.base, tag.origin, id_text));
    }

    Apply apply(w, std::string(project_id), std::string(canvas_id), std::move(kind));
    for (const ops::CanvasOp& op : batch) {
      BOOST_OUTCOME_TRY(apply.op(op));
    }

    Applied out;
    BOOST_OUTCOME_TRY(bool viewer, sharing::viewer(w, project_id));
    if (batch.empty() || viewer) {
      BOOST_OUTCOME_TRY(out.revision, rows::revision(w, canvas_id));
    } else {
      BOOST_OUTCOME_TRY(out.revision, rows::bump(w, canvas_id, tag, ids));
    }
    if (tag.base) {
      BOOST_OUTCOME_TRY(sync::cas(w, mutation));
    }
    out.liked_runs = std::move(apply.liked_runs);
    out.pictures_changed = apply.pictures_changed;
    return out;
  });
}

// now is taken once, so the times the batch itself sets are all the same.
Apply::Apply(const db::Connection& c, std::string project_id, std::string canvas_id, std::optional<std::string> kind)
    : c(c), project_id(std::move(project_id)), canvas_id(std::move(canvas_id)), kind(std::move(kind)), now(db::now()) {}

// std::visit needs a handler for every kind of operation, so a new kind in the variant won't
// compile until it is given one here.
Result<void> Apply::op(const ops::CanvasOp& op) {
  return std::visit(quorvella_base::Overload{
                        [&](const ops::Create& o) { return create(o.node); },
                        [&](const ops::Update& o) { return update(o.id, o.set); },
                        [&](const ops::Delete& o) { return remove(o.id); },
                        [&](const ops::NoteCreate& o) { return note_create(o.note); },
                        [&](const ops::NoteUpdate& o) { return note_update(o.id, o.set); },
                        [&](const ops::NoteDelete& o) { return note_delete(o.id); },
                    },
                    op);
}

// An id from another canvas is refused with the same words as an unknown one. This is what keeps a
// batch to its own canvas: update, remove, check_parent and anchor all fetch their nodes here.
Result<CanvasNode> Apply::node(std::string_view id) {
  BOOST_OUTCOME_TRY(check_id(id));
  BOOST_OUTCOME_TRY(auto n, rows::load_node(c, id));
  if (!n || n->canvas_id != canvas_id) return rejected("That item isn't on this canvas");
  return std::move(*n);
}

Result<std::optional<CanvasNode>> Apply::check_parent(NodeKind kind, const std::optional<std::string>& parent_id,
                                                      const std::optional<std::string>& own_id) {
  std::optional<CanvasNode> parent;
  if (parent_id) {
    BOOST_OUTCOME_TRY(parent, node(*parent_id));
  }
  if (auto refused = nesting(kind, parent ? std::optional(parent->kind) : std::nullopt)) return rejected(*refused);
  if (parent && own_id) {
    // Synced moves from two computers can store a loop: stop where the walk comes back.
    std::set<std::string> seen;
    std::vector<std::string> walked;
    // The walk starts at the parent itself, so a node can't be made its own parent. Moving A under
    // C, where C lies in B and B in A, visits C, B, A and is refused at A.
    std::optional<std::string> at = parent->id;
    while (at) {
      if (*at == *own_id) return rejected("A group can't go inside itself");
      if (!seen.insert(*at).second) {
        spdlog::warn("canvas: the parents of {} on canvas {} go round in a loop: {}", *own_id, canvas_id,
                     fmt::join(walked, " > "));
        return rejected("A group can't go inside itself");
      }
      walked.push_back(*at);
      BOOST_OUTCOME_TRY(at, c.query_value<std::optional<std::string>>(
                                "SELECT parent_id FROM canvas_nodes /*all*/ WHERE id = ?1", *at));
    }
  }
  return parent;
}

// Checks the node as it will be stored, after a patch is merged in. parent matters only for the
// test for twins in a shot, so update passes none when neither parent nor picture changed.
Result<void> Apply::check_node(const CanvasNode& n, const std::optional<CanvasNode>& parent,
                               const std::optional<std::string>& own_id, bool picture_changed) {
  BOOST_OUTCOME_TRY(check_position({n.x, n.y, n.w, n.h, n.z}));
  if (n.w < 0 || n.h < 0) return rejected("A size can't be negative");
  if (!n.image_id) {
    if (n.kind == NodeKind::card) return rejected("A card needs an image");
    return success();
  }
  if (n.kind != NodeKind::card) return rejected("Only cards hold images");
  // take_image also likes the image and refuses a deleted one, so it runs only for a new picture:
  // a card whose image was deleted later can still be moved.
  if (picture_changed) {
    BOOST_OUTCOME_TRY(take_image(*n.image_id));
  }
  if (parent && parent->kind == NodeKind::shot) {
    BOOST_OUTCOME_TRY(check_not_in_shot(c, *parent, *n.image_id, own_id));
  }
  return success();
}

// An image counts as deleted when it or its run is hidden. Putting it on a card likes it; one
// already liked keeps its liked_at and doesn't mark the pictures as changed.
Result<void> Apply::take_image(std::string_view image_id) {
  BOOST_OUTCOME_TRY(auto st, c.cached("SELECT i.run_id, i.hidden_at IS NOT NULL OR r.hidden_at IS NOT NULL, i.liked "
                                      "FROM images i JOIN runs r ON r.id = i.run_id WHERE i.id = ?1 AND i.project_id = ?2"));
  BOOST_OUTCOME_TRY(st.bind_all(image_id, project_id));
  BOOST_OUTCOME_TRY(bool found, st.step());
  if (!found) return rejected("That image isn't in this project");
  BOOST_OUTCOME_TRY(auto run, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(bool hidden, st.row().get<bool>(1));
  BOOST_OUTCOME_TRY(bool liked, st.row().get<bool>(2));
  st.reset();
  if (hidden) return rejected("That image was deleted");
  if (liked) return success();
  BOOST_OUTCOME_TRY(c.execute("UPDATE images SET liked = 1, liked_at = ?2 WHERE id = ?1", image_id, now));
  if (std::find(liked_runs.begin(), liked_runs.end(), run) == liked_runs.end()) liked_runs.push_back(std::move(run));
  pictures_changed = true;
  return success();
}

Result<void> Apply::check_not_in_shot(const db::Connection& c, const CanvasNode& shot, std::string_view image_id,
                                      const std::optional<std::string>& own_id) {
  // own_id leaves the card being updated out of the search. For a new card it is NULL, and id IS
  // NOT NULL holds for each row with an id, where id <> NULL would match none.
  BOOST_OUTCOME_TRY(bool twice, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_canvas_nodes WHERE parent_id = ?1 "
                                                    "AND image_id = ?2 AND id IS NOT ?3)",
                                                    shot.id, image_id, own_id));
  if (twice) return rejected("That image is in this shot already");
  return success();
}

Result<void> Apply::write_node(const CanvasNode& n, WriteMode mode) {
  auto data = json::parse_strict(n.data);
  if (!data || !data.value().is_object() || n.data.size() > most_data_bytes) {
    return rejected("Extra data must be an object under 4 KB");
  }
  if (const json::value* d = data.value().get_object().if_contains("duration")) {
    if (n.kind != NodeKind::shot) return rejected("Only shots have a duration");
    const bool whole = d->is_int64() || d->is_uint64();
    // An integer too big for int64 is held as uint64, and longest_shot_ms + 1 stands in for it so
    // that the range test refuses it. 2000 passes, 499 fails the range and 2000.5 is not whole.
    const std::int64_t ms = d->is_int64() ? d->get_int64() : longest_shot_ms + 1;
    if (!whole || ms < shortest_shot_ms || ms > longest_shot_ms) return rejected("A shot plays for 0.5 s to 10 min");
  }
  std::string_view sql;
  // All three statements number their values alike, ?1 to ?14, so the one execute below serves
  // them all. An update keeps kind and created_at; a revival sets both anew and clears deleted_at.
  switch (mode) {
    case WriteMode::insert:
      sql = "INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, image_id, x, y, w, h, z, name, folded, "
            "data_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)";
      break;
    case WriteMode::update:
      sql = "UPDATE canvas_nodes SET parent_id = ?4, image_id = ?5, x = ?6, y = ?7, w = ?8, h = ?9, z = ?10, "
            "name = ?11, folded = ?12, data_json = ?13, updated_at = ?14 WHERE id = ?1 AND canvas_id = ?2 AND kind = ?3";
      break;
    case WriteMode::revive:
      sql = "UPDATE canvas_nodes SET kind = ?3, parent_id = ?4, image_id = ?5, x = ?6, y = ?7, w = ?8, h = ?9, "
            "z = ?10, name = ?11, folded = ?12, data_json = ?13, created_at = ?14, updated_at = ?14, deleted_at = NULL "
            "WHERE id = ?1 AND canvas_id = ?2 AND deleted_at IS NOT NULL";
      break;
  }
  BOOST_OUTCOME_TRY(c.execute(sql, n.id, canvas_id, model::to_string(n.kind), n.parent_id, n.image_id, n.x, n.y, n.w,
                              n.h, n.z, n.name, n.folded, n.data, now));
  return success();
}

Result<void> Apply::create(const ops::NewNode& in) {
  BOOST_OUTCOME_TRY(check_id(in.id));
  BOOST_OUTCOME_TRY(bool live, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_canvas_nodes WHERE id = ?1)", in.id));
  if (live) return rejected("That id is taken");
  // Reads deleted rows too. A deleted node of this canvas gives its id back, and its row is
  // revived below; one on another canvas keeps the id taken.
  BOOST_OUTCOME_TRY(auto marked,
                    c.query_optional<std::string>("SELECT canvas_id FROM canvas_nodes /*all*/ WHERE id = ?1", in.id));
  if (marked && *marked != canvas_id) return rejected("That id is taken");
  BOOST_OUTCOME_TRY(auto parent, check_parent(in.kind, in.parent_id, std::nullopt));
  if (in.kind == NodeKind::shots) {
    // kind is that of the canvas's scene, not of the node being made; it is empty for the film
    // canvas.
    if (!kind) return rejected("The film canvas has no Shots");
    if (*kind != "scene") return rejected("Only scenes have Shots");
    BOOST_OUTCOME_TRY(bool has, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_canvas_nodes WHERE canvas_id = ?1 "
                                                    "AND kind = 'shots')",
                                                    canvas_id));
    if (has) return rejected("This canvas has its Shots already");
  }
  CanvasNode n;
  n.id = in.id;
  n.canvas_id = canvas_id;
  n.kind = in.kind;
  n.parent_id = in.parent_id;
  n.image_id = in.image_id;
  n.x = in.x;
  n.y = in.y;
  n.w = in.w;
  n.h = in.h;
  n.z = in.z;
  n.name = in.name;
  n.folded = in.folded;
  n.data = data_text(in.data);
  BOOST_OUTCOME_TRY(check_node(n, parent, std::nullopt, true));
  return write_node(n, marked ? WriteMode::revive : WriteMode::insert);
}

Result<void> Apply::update(const std::string& id, const ops::NodePatch& p) {
  BOOST_OUTCOME_TRY(auto n, node(id));
  // These patch fields are optional twice over: an absent one leaves the value alone, while one
  // that is present but empty clears it, which counts as a change if there was a value.
  const bool parent_changed = p.parent_id && *p.parent_id != n.parent_id;
  const bool picture_changed = p.image_id && *p.image_id != n.image_id;
  if (p.parent_id) n.parent_id = *p.parent_id;
  if (p.image_id) n.image_id = *p.image_id;
  std::optional<CanvasNode> parent;
  if (parent_changed) {
    BOOST_OUTCOME_TRY(parent, check_parent(n.kind, n.parent_id, n.id));
  } else if (n.parent_id) {
    // An unchanged parent is still loaded, because a new picture must be compared with the other
    // cards of the same shot.
    BOOST_OUTCOME_TRY(parent, node(*n.parent_id));
  }
  if (p.x) n.x = *p.x;
  if (p.y) n.y = *p.y;
  if (p.w) n.w = *p.w;
  if (p.h) n.h = *p.h;
  if (p.z) n.z = *p.z;
  if (p.name) n.name = *p.name;
  if (p.folded) n.folded = *p.folded;
  if (p.data) n.data = data_text(*p.data);
  // A plain move or rename skips that comparison, so twins already in a shot don't block it.
  if (!parent_changed && !picture_changed) parent.reset();
  BOOST_OUTCOME_TRY(check_node(n, parent, n.id, picture_changed));
  return write_node(n, WriteMode::update);
}

Result<void> Apply::remove(const std::string& id) {
  BOOST_OUTCOME_TRY(auto n, node(id));
  BOOST_OUTCOME_TRY(bool children,
                    c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_canvas_nodes WHERE parent_id = ?1)", n.id));
  // Operations run in order, so a batch can delete a group by naming its contents before the group
  // itself.
  if (children) return rejected("Delete what's inside first");
  BOOST_OUTCOME_TRY(bool notes, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_notes WHERE node_id = ?1)", n.id));
  if (notes) return rejected("Delete its notes first");
  BOOST_OUTCOME_TRY(c.execute("UPDATE canvas_nodes SET deleted_at = ?2 WHERE id = ?1", n.id, now));
  return success();
}

Result<model::Note> Apply::note(std::string_view id) {
  BOOST_OUTCOME_TRY(check_id(id));
  BOOST_OUTCOME_TRY(auto found, rows::load_note(c, id));
  // A note on an image has no canvas id, so it can be reached from any canvas of the project; one
  // with a canvas id must be on this one.
  if (!found || found->first != project_id || (found->second.canvas_id && *found->second.canvas_id != canvas_id)) {
    return rejected("That note is gone");
  }
  // Set before any change is made, so moving a note off its image counts too.
  if (found->second.image_id) pictures_changed = true;
  return std::move(found->second);
}

// Gives exactly one place: a node with the canvas id, an image with no canvas id, or the bare
// canvas. A note meant for a card must name the image instead.
Result<Anchor> Apply::anchor(const std::optional<std::string>& node_id, const std::optional<std::string>& image_id,
                             double x, double y) {
  BOOST_OUTCOME_TRY(check_position({x, y}));
  if (node_id && image_id) return rejected("A note sticks to one thing");
  if (node_id) {
    BOOST_OUTCOME_TRY(auto n, node(*node_id));
    if (n.kind == NodeKind::card) return rejected("A note on a card belongs to its image");
    return Anchor{canvas_id, n.id, std::nullopt};
  }
  if (image_id) {
    BOOST_OUTCOME_TRY(bool ours, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1 AND "
                                                     "project_id = ?2)",
                                                     *image_id, project_id));
    if (!ours) return rejected("That image isn't in this project");
    // On an image x and y run from 0 to 1: 0.5, 0.5 is the middle, and the edges count as inside.
    if (x < 0 || x > 1 || y < 0 || y > 1) return rejected("A note on an image sits inside it");
    pictures_changed = true;
    return Anchor{std::nullopt, std::nullopt, *image_id};
  }
  return Anchor{canvas_id, std::nullopt, std::nullopt};
}

Result<void> Apply::note_create(const ops::NewNote& in) {
  BOOST_OUTCOME_TRY(check_id(in.id));
  BOOST_OUTCOME_TRY(bool live, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_notes WHERE id = ?1)", in.id));
  if (live) return rejected("That id is taken");
  BOOST_OUTCOME_TRY(auto marked,
                    c.query_optional<std::string>("SELECT project_id FROM notes /*all*/ WHERE id = ?1", in.id));
  if (marked && *marked != project_id) return rejected("That id is taken");
  BOOST_OUTCOME_TRY(auto text, check_text(in.text));
  BOOST_OUTCOME_TRY(auto at, anchor(in.node_id, in.image_id, in.x, in.y));
  BOOST_OUTCOME_TRY(check_time(in.created_at));
  BOOST_OUTCOME_TRY(check_time(in.done_at));
  BOOST_OUTCOME_TRY(auto author, authors::name(c, in.author));
  if (repo::text::length(author) > most_author_chars) return rejected("That author name is too long");
  // A note's author id carries that person's rights over it: only the signer's own is taken.
  BOOST_OUTCOME_TRY(auto signer, authors::signer(c));
  if (in.author_id && in.author_id != signer) return rejected("You can only sign notes as yourself");
  // A given creation time is kept; updated_at is the batch's time either way.
  const std::string created = in.created_at.value_or(now);
  if (marked) {
    // author and author_id aren't named here, so the revived row keeps the ones it had.
    BOOST_OUTCOME_TRY(c.execute(
        "UPDATE notes SET canvas_id = ?3, node_id = ?4, image_id = ?5, x = ?6, y = ?7, text = ?8, done_at = ?9, "
        "created_at = ?10, updated_at = ?11, deleted_at = NULL WHERE id = ?1 AND project_id = ?2",
        in.id, project_id, at.canvas_id, at.node_id, at.image_id, in.x, in.y, text, in.done_at, created, now));
    return success();
  }
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO notes (id, project_id, canvas_id, node_id, image_id, x, y, text, author, done_at, created_at, "
      "updated_at, author_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      in.id, project_id, at.canvas_id, at.node_id, at.image_id, in.x, in.y, text, author, in.done_at, created, now,
      signer));
  return success();
}

Result<void> Apply::note_update(const std::string& id, const ops::NotePatch& p) {
  BOOST_OUTCOME_TRY(auto n, note(id));
  if (p.node_id || p.image_id) {
    // Naming either place replaces both, as a note sticks to one thing: a patch with only image_id
    // clears node_id, so anchor doesn't see two. A patch with neither keeps the old place.
    n.node_id = p.node_id.value_or(std::nullopt);
    n.image_id = p.image_id.value_or(std::nullopt);
  }
  if (p.x) n.x = *p.x;
  if (p.y) n.y = *p.y;
  // Runs on every update, even of the text alone, so the stored place is checked again and
  // canvas_id follows it: a note moved from the canvas to an image loses its canvas id.
  BOOST_OUTCOME_TRY(auto at, anchor(n.node_id, n.image_id, n.x, n.y));
  if (p.text) {
    BOOST_OUTCOME_TRY(n.text, check_text(*p.text));
  }
  // A note already done keeps its first time when it is marked done again.
  if (p.done) {
    if (!*p.done) {
      n.done_at.reset();
    } else if (!n.done_at) {
      n.done_at = now;
    }
  }
  BOOST_OUTCOME_TRY(c.execute("UPDATE notes SET canvas_id = ?2, node_id = ?3, image_id = ?4, x = ?5, y = ?6, text = ?7, "
                              "done_at = ?8, updated_at = ?9 WHERE id = ?1",
                              n.id, at.canvas_id, at.node_id, at.image_id, n.x, n.y, n.text, n.done_at, now));
  return success();
}

Result<void> Apply::note_delete(const std::string& id) {
  // The lookup also flags the pictures as changed when the note being deleted is on an image.
  BOOST_OUTCOME_TRY(auto n, note(id));
  BOOST_OUTCOME_TRY(c.execute("UPDATE notes SET deleted_at = ?2 WHERE id = ?1", n.id, now));
  return success();
}

}  // namespace quorvella_core::canvas::write
