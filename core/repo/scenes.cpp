/*
 * Keeps the folders of a film: scenes, the four built-in kinds, custom kinds, assets and variants
 * are all rows of `scenes`, told apart by `kind`. Listing and lookup share one path: scene_select
 * gives the statement, scene_row reads a row, and faces completes the assignees. Writers look up
 * the folder or test its code first, then write, and several return the row as read back. Deleting
 * a scene hides its contents under one stamp, which is also the scene's `deleted_at`, and
 * restore_scene finds them again by that stamp. Other folders have their contents unfiled instead,
 * so they have no such way back.
 */
#include "core/repo/scenes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/models/natural.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"
#include "core/repo/trash.hpp"
#include "core/sharing/sharing.hpp"
#include "core/tombstone/mark.hpp"

namespace quorvella_core::repo::scenes {

using models::natural_cmp;

namespace {

// One answer for a folder that is missing, deleted or in another film. reorder_scenes also gives
// it for an id that isn't a scene.
constexpr const char* gone = "That scene isn't in this project anymore";

// These four can't be renamed or deleted. A custom kind can't match by accident, since create_kind
// puts "k_" before its slug.
bool built_in(std::string_view kind) {
  return kind == "character" || kind == "location" || kind == "prop" || kind == "look";
}

// Whatever isn't a scene, asset or variant, so built-in and custom kinds alike, lands on 1 between
// scenes and assets.
int rank(std::string_view kind) {
  if (kind == "scene") return 0;
  if (kind == "asset") return 2;
  if (kind == "variant") return 3;
  return 1;
}

// Display order: scenes by position then natural code order, kind folders by position then
// creation, assets by name alone, variants by position then creation.
bool display_before(const Scene& a, const Scene& b) {
  const int ra = rank(a.kind);
  const int rb = rank(b.kind);
  if (ra != rb) return ra < rb;
  // Assets return here, so a position stored on one has no effect on the order.
  if (ra == 2) return natural_cmp(a.code, b.code) < 0;
  if (a.position != b.position) return a.position < b.position;
  // Until the scenes are ordered by hand they all hold position 0, and this line alone decides
  // their order.
  if (ra == 0) return natural_cmp(a.code, b.code) < 0;
  return a.created_at < b.created_at;
}

// Appends `where` to a select that also covers deleted rows, so each caller must exclude those
// itself. The arguments bind to ?1, ?2 and so on in the order given.
template <class... A>
Result<std::vector<Scene>> read_scenes(const db::Connection& c, std::string_view where, const A&... args) {
  BOOST_OUTCOME_TRY(auto out, read::all(c, scene_select().append(where), scene_row, args...));
  BOOST_OUTCOME_TRY(faces(c, out));
  return out;
}

// For statements with a single parameter: `a` is ?1, however often the statement repeats it.
Result<std::int64_t> count(const db::Connection& c, std::string_view sql, std::string_view a) {
  return c.query_value<std::int64_t>(sql, a);
}

// Ids of runs in first-met order, each once.
void add_once(std::vector<std::string>& out, std::string id) {
  if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
}

}  // namespace

// ---- reading ----

std::string scene_select() {
  // Ends right after the alias `s`, so a caller can append its WHERE. scene_row needs the
  // `image_count` alias, because it reads that column by name.
  return "SELECT s.*, " + rules::visible_count("s") + " AS image_count FROM scenes /*all*/ s";
}

// Reads by column name and fails on the first column that doesn't convert; only the assignee's
// name is allowed to be unreadable.
Result<Scene> scene_row(const db::Row& row) {
  Scene s;
  BOOST_OUTCOME_TRY(s.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(s.project_id, row.get<std::string>("project_id"));
  BOOST_OUTCOME_TRY(s.code, row.get<std::string>("code"));
  BOOST_OUTCOME_TRY(s.title, row.get<std::string>("title"));
  BOOST_OUTCOME_TRY(s.kind, row.get<std::string>("kind"));
  BOOST_OUTCOME_TRY(s.position, row.get<std::int64_t>("position"));
  BOOST_OUTCOME_TRY(s.parent_id, row.get<std::optional<std::string>>("parent_id"));
  BOOST_OUTCOME_TRY(s.locked_image_id, row.get<std::optional<std::string>>("locked_image_id"));
  BOOST_OUTCOME_TRY(s.image_count, row.get<std::int64_t>("image_count"));
  BOOST_OUTCOME_TRY(s.created_at, row.get<std::string>("created_at"));
  BOOST_OUTCOME_TRY(s.updated_at, row.get<std::string>("updated_at"));
  BOOST_OUTCOME_TRY(auto assignee, row.get<std::optional<std::string>>("assignee_id"));
  if (assignee) {
    // A name that isn't text (a peer's row) is shown empty rather than failing the list.
    auto name = row.get<std::optional<std::string>>("assignee_name");
    // A failed read and a NULL name both end as the empty string.
    std::string shown = name ? std::move(name).value().value_or("") : std::string();
    // The photo and the "you" flag are placeholders here, because a row alone can't tell them;
    // faces fills them in once the rows are read.
    s.assignee = models::Assignee{std::move(*assignee), std::move(shown), std::nullopt, false};
  }
  return s;
}

// Completes what scene_row left open on each assignee. A list without assignees returns before the
// current user is looked up, so a failure of that lookup can't break it.
Result<void> faces(const db::Connection& c, std::vector<Scene>& list) {
  if (std::none_of(list.begin(), list.end(), [](const Scene& s) { return s.assignee.has_value(); })) return success();
  BOOST_OUTCOME_TRY(auto me, settings::current_user(c));
  for (Scene& s : list) {
    if (!s.assignee) continue;
    models::Assignee& a = *s.assignee;
    a.you = a.user_id == me;
    a.photo_url = sharing::photo_here(c, a.user_id);
  }
  return success();
}

Result<std::vector<Scene>> list_scenes(const db::Conn& c, std::string_view project_id) {
  return db::read_on(c, [&](const db::Connection& r) -> Result<std::vector<Scene>> {
    BOOST_OUTCOME_TRY(auto list, read_scenes(r, " WHERE s.project_id = ?1 AND s.deleted_at IS NULL", project_id));
    // Sorted here because the statement has no ORDER BY. The sort is stable, so folders that
    // compare equal keep the order in which the rows came.
    std::stable_sort(list.begin(), list.end(), display_before);
    return list;
  });
}

// The check most writers start with: it refuses instead of returning nothing, so a caller can go
// on with a folder known to be live in this film. Callers inside a unit pass their `tx`, which
// keeps the check and the writes together.
Result<Scene> get_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto list, read_scenes(*w, " WHERE s.id = ?1 AND s.project_id = ?2 AND s.deleted_at IS NULL",
                                           folder_id, project_id));
  if (list.empty()) return Error::rejected(gone);
  return std::move(list.front());
}

// The choice is stored per film under "active_scene:" and the film's id. Falling back doesn't
// rewrite the stored value, and the result is empty only when the film has no live folder at all.
Result<std::optional<Scene>> active_scene(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto stored, settings::user_setting(c, fmt::format("active_scene:{}", project_id)));
  if (stored) {
    // A stored folder that can't be read, gone or not, falls back to the film's first.
    auto s = get_scene(c, project_id, *stored);
    if (s) return std::optional<Scene>(std::move(s).value());
  }
  // The list is in display order, so its front is a scene whenever the film has one.
  BOOST_OUTCOME_TRY(auto list, list_scenes(c, project_id));
  if (list.empty()) return std::optional<Scene>{};
  return std::optional<Scene>(std::move(list.front()));
}

Result<void> set_active_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  // Run only for its refusal: a folder that isn't live in this film is never stored. Folders of
  // each kind are accepted.
  BOOST_OUTCOME_TRY(get_scene(c, project_id, folder_id));
  return settings::set_user_setting(c, fmt::format("active_scene:{}", project_id), folder_id);
}

// Built-in kinds have fixed wording and ignore `name`. For others the name is trimmed, lowercased
// and loses one final "s": "Vehicles" gives "a vehicle".
std::string kind_role(std::string_view kind, std::string_view name) {
  if (kind == "character") return "a character";
  if (kind == "location") return "the location";
  if (kind == "prop") return "a prop";
  if (kind == "look") return "the look (palette, light and rendering only)";
  std::string word = quorvella_base::unicode::to_lower(text::trim(name));
  // The length test keeps a one-letter name whole and keeps back() away from an empty string.
  if (text::length(word) > 1 && word.back() == 's') word.pop_back();
  return "a " + word;
}

// ---- creating, renaming, ordering ----

Result<std::string> clean_code(std::string_view code) {
  // Both limits apply to the squeezed text, so spaces that squeezing removes don't count towards
  // the 16.
  std::string out = text::squeeze(code);
  if (out.empty()) return Error::rejected("Give the scene a code, like S01");
  if (text::length(out) > 16) return Error::rejected("Scene codes are at most 16 characters");
  return out;
}

// Unlike a code, a title may be empty; only its trimmed length is limited.
Result<std::string> clean_title(std::string_view title) {
  std::string_view out = text::trim(title);
  if (text::length(out) > 80) return Error::rejected("Scene names are at most 80 characters");
  return std::string(out);
}

// Scenes and kind folders share one set of codes, while assets and variants stay outside it.
// NOCASE makes "s01" collide with "S01", for ASCII letters only. A deleted folder frees its code,
// which is why restore_scene has to ask again. Without `leave_out`, ?3 is NULL and no folder is
// excepted.
Result<bool> code_taken(const db::Connection& c, std::string_view project_id, std::string_view code,
                        std::optional<std::string_view> leave_out) {
  BOOST_OUTCOME_TRY(
      auto hit,
      c.query_optional<int>("SELECT 1 FROM scenes WHERE project_id = ?1 AND code = ?2 COLLATE NOCASE AND kind NOT "
                            "IN ('asset', 'variant') AND deleted_at IS NULL AND (?3 IS NULL OR id <> ?3) LIMIT 1",
                            project_id, code, leave_out));
  return hit.has_value();
}

// Goes one past the highest number in use and doesn't fill gaps: S01 and S03 give S04. Text after
// the digits is ignored, so "S12B" counts as 12.
Result<std::string> next_scene_code(const db::Conn& c, std::string_view project_id) {
  auto w = c.conn();
  std::uint64_t highest = 0;
  BOOST_OUTCOME_TRY(w->for_each(
      "SELECT code FROM live_scenes WHERE project_id = ?1 AND kind = 'scene'",
      [&](const db::Row& row) -> Result<void> {
        const std::string code = row.text(0);  // NOT NULL
        // Codes that don't start with S carry no number for this purpose and are passed over.
        if (code.empty() || (code[0] != 'S' && code[0] != 's')) return success();
        std::size_t end = 1;
        while (end < code.size() && code[end] >= '0' && code[end] <= '9') ++end;
        std::uint32_t n = 0;
        auto [p, ec] = std::from_chars(code.data() + 1, code.data() + end, n);
        // A bare "S" has no digits (`end` stays 1), and a number too large for 32 bits sets `ec`;
        // both are skipped. As `highest` is 64 bits wide, adding one to the largest accepted
        // number can't wrap.
        if (end > 1 && ec == std::errc() && p == code.data() + end) highest = std::max<std::uint64_t>(highest, n);
        return success();
      },
      project_id));
  // The count saw only scenes, but a kind folder may hold the candidate as its name, so the loop
  // steps on until a code is free. Numbers are padded to two digits and grow beyond that: S09,
  // S10, S100.
  for (std::uint64_t n = highest + 1;; ++n) {
    std::string candidate = fmt::format("S{:02}", n);
    BOOST_OUTCOME_TRY(bool taken, code_taken(*w, project_id, candidate));
    if (!taken) return candidate;
  }
}

// Finds the position for a new scene and makes room for it, so it must run in the same unit as the
// insert. With S01, S02 and S04 at 1, 2 and 3, a new S03 finds S02 before it (p = 2), moves S04 to
// 4 and returns 3. If no code comes before the new one, p stays 0, every positive position moves
// up and the scene gets 1.
Result<std::int64_t> script_slot(const db::Connection& c, std::string_view project_id, std::string_view code) {
  bool ordered = false;
  std::optional<std::string> before;  // the greatest code that comes before the new one
  std::int64_t p = 0;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT code, position FROM live_scenes WHERE project_id = ?1 AND kind = 'scene'",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto other, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto position, row.get<std::int64_t>(1));
        // One position other than 0 means the scenes were ordered by hand.
        if (position != 0) ordered = true;
        // Keeps the greatest code below the new one, whatever its place: if S04 was dragged to the
        // front, a new S05 goes right behind it.
        if (natural_cmp(other, code) < 0 && (!before || natural_cmp(other, *before) >= 0)) {
          before = std::move(other);
          p = position;
        }
        return success();
      },
      project_id));
  // With all positions at 0 the code order already places the new scene, so nothing is shifted.
  if (!ordered) return 0;
  // Deleted scenes are shifted too, since the statement doesn't exclude them; one restored later
  // still stands in order among its neighbours.
  BOOST_OUTCOME_TRY(
      c.execute("UPDATE scenes SET position = position + 1 WHERE project_id = ?1 AND kind = 'scene' "
                "AND position > ?2",
                project_id, p));
  return p + 1;
}

Result<Scene> create_scene(const db::Conn& c, std::string_view project_id, std::string_view code_in,
                           std::string_view title_in) {
  BOOST_OUTCOME_TRY(auto code, clean_code(code_in));
  BOOST_OUTCOME_TRY(auto title, clean_title(title_in));
  const std::string id = new_id("scn");
  auto w = c.conn();
  BOOST_OUTCOME_TRY(bool taken, code_taken(*w, project_id, code));
  if (taken) return Error::rejected(fmt::format("{} already exists", code));
  const std::string ts = db::now();
  // script_slot may already have moved the later scenes, so a failed insert has to undo that as
  // well.
  BOOST_OUTCOME_TRY(w->atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(auto position, script_slot(tx.connection(), project_id, code));
    BOOST_OUTCOME_TRY(
        tx.connection().execute("INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, position) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
                                id, project_id, code, title, ts, position));
    return success();
  }));
  return get_scene(*w, project_id, id);
}

Result<Scene> create_kind(const db::Conn& c, std::string_view project_id, std::string_view name_in) {
  auto cleaned = clean_code(name_in);
  // Replaces whatever clean_code refused, a name that is too long included, with this one message.
  if (!cleaned) return Error::rejected("Name the kind, like Vehicles");
  const std::string name = std::move(cleaned).value();
  // The prefix also keeps custom kinds apart from "scene", "asset" and "variant", on which the
  // rest of this code branches.
  const std::string kind = "k_" + slugify(name);
  const std::string id = new_id("scn");
  auto w = c.conn();
  BOOST_OUTCOME_TRY(bool taken, code_taken(*w, project_id, name));
  if (taken) return Error::rejected(fmt::format("{} already exists", name));
  // Takes the next position after all live folders other than scenes, assets and variants
  // included; with none it is 1.
  BOOST_OUTCOME_TRY(auto position, w->query_value<std::int64_t>(
                                       "SELECT COALESCE(MAX(position), 0) + 1 FROM live_scenes WHERE project_id = ?1 "
                                       "AND kind <> 'scene'",
                                       project_id));
  BOOST_OUTCOME_TRY(
      w->execute("INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, "
                 "position) VALUES (?1, ?2, ?3, '', ?4, ?4, ?5, ?6)",
                 id, project_id, name, db::now(), kind, position));
  return get_scene(*w, project_id, id);
}

// Assets and variants go to their own rename, which takes no title, so `title_in` is ignored for
// them. The others must pass the code and title rules before the built-in kinds are refused.
Result<Scene> update_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                           std::string_view code_in, std::string_view title_in) {
  BOOST_OUTCOME_TRY(auto folder, get_scene(c, project_id, folder_id));
  if (folder.kind == "asset" || folder.kind == "variant") {
    // Their names are prompt tokens: renamed with the draft that mentions them.
    if (folder.kind == "asset") {
      BOOST_OUTCOME_TRY(assets::rename_asset(c, project_id, folder_id, code_in));
    } else {
      BOOST_OUTCOME_TRY(assets::rename_variant(c, project_id, folder_id, code_in));
    }
    return get_scene(c, project_id, folder_id);
  }
  BOOST_OUTCOME_TRY(auto code, clean_code(code_in));
  BOOST_OUTCOME_TRY(auto title, clean_title(title_in));
  if (built_in(folder.kind))
    return Error::rejected(fmt::format("{} is part of every project and keeps its name", folder.code));
  auto w = c.conn();
  // Leaving the folder itself out lets a change of title alone, or from "s01" to "S01", go
  // through.
  BOOST_OUTCOME_TRY(bool taken, code_taken(*w, project_id, code, folder_id));
  if (taken) return Error::rejected(fmt::format("{} already exists", code));
  BOOST_OUTCOME_TRY(
      auto changed,
      w->execute("UPDATE scenes SET code = ?3, title = ?4, updated_at = ?5 WHERE id = ?1 AND project_id = ?2",
                 folder_id, project_id, code, title, db::now()));
  if (changed == 0) return Error::rejected(gone);
  return get_scene(*w, project_id, folder_id);
}

// `ids` may be partial or hold duplicates: the named scenes come first, the rest follow in their
// present order. With A, B, C, D and the ids C, A, C the result is C, A, B, D.
Result<void> reorder_scenes(const db::Conn& c, std::string_view project_id, std::span<const std::string> ids) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(auto folders, list_scenes(tx, project_id));
    std::vector<std::string> current;
    for (Scene& s : folders) {
      if (s.kind == "scene") current.push_back(std::move(s.id));
    }
    // Every id is checked before the first write, and one unknown id refuses the whole order.
    for (const std::string& id : ids) {
      if (std::find(current.begin(), current.end(), id) == current.end()) return Error::rejected(gone);
    }
    std::vector<std::string> order;
    for (const std::string& id : ids) add_once(order, id);
    for (std::string& id : current) add_once(order, std::move(id));
    const db::Connection& k = tx.connection();
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Positions start at 1, because 0 on every scene is what script_slot reads as never ordered.
      BOOST_OUTCOME_TRY(
          k.execute("UPDATE scenes SET position = ?1 WHERE id = ?2", static_cast<std::int64_t>(i + 1), order[i]));
    }
    return success();
  });
}

// ---- deleting, restoring, moving ----

namespace {

// The folder and its live children.
constexpr const char* family = "(SELECT ?1 UNION ALL SELECT id FROM live_scenes WHERE parent_id = ?1)";
using rules::still_generating;

// Files nothing in the folders any more: runs, then pictures, then videos.
Result<void> detach(const db::Connection& k, std::string_view folders, std::string_view id) {
  // A table name can't be a bound parameter, so it is formatted in from this fixed list. `folders`
  // must be a subquery using only ?1, which is bound to `id`. Hidden rows are unfiled as well.
  for (const char* table : {"runs", "images", "videos"}) {
    BOOST_OUTCOME_TRY(k.execute(fmt::format("UPDATE {} SET scene_id = NULL WHERE scene_id IN {}", table, folders), id));
  }
  return success();
}

// Pictures or videos of the folder and its children that still show.
Result<std::int64_t> showing(const db::Connection& k, std::string_view table, const Scene& f) {
  // `table` goes into the SQL as text, so pass only fixed names. The alias `m` is shared with the
  // visibility rule.
  return count(
      k, fmt::format("SELECT COUNT(*) FROM {} m WHERE m.scene_id IN {} AND {}", table, family, rules::visible("m")),
      f.id);
}

// Serves assets and variants. Anything that still shows, in the folder or its live children,
// blocks the delete, and so does a run in progress.
Result<void> delete_asset(const db::Connection& k, const Scene& f) {
  BOOST_OUTCOME_TRY(auto frames, showing(k, "images", f));
  if (frames > 0)
    return Error::rejected(
        fmt::format("{} has {}. Move them first.", f.code, trash::plural(frames, "frame", "frames")));
  BOOST_OUTCOME_TRY(auto videos, showing(k, "videos", f));
  if (videos > 0)
    return Error::rejected(
        fmt::format("{} has {}. Delete them first.", f.code, trash::plural(videos, "video", "videos")));
  BOOST_OUTCOME_TRY(
      auto busy,
      count(k, fmt::format("SELECT COUNT(*) FROM runs WHERE scene_id IN {} AND {}", family, still_generating), f.id));
  if (busy > 0) return Error::rejected(fmt::format("{} is still generating", f.code));
  // Only hidden pictures and videos and runs no longer in progress can be left here. This goes
  // before the marking because `family` finds children among live folders, and one already marked
  // would drop out.
  BOOST_OUTCOME_TRY(detach(k, family, f.id));
  return tombstone::mark_folder(k, f.id, db::now());
}

// Live assets and unfinished runs block it, but pictures and videos don't: they lose their folder
// and aren't hidden.
Result<void> delete_kind(const db::Connection& k, const Scene& f) {
  BOOST_OUTCOME_TRY(auto assets,
                    count(k, "SELECT COUNT(*) FROM live_scenes WHERE parent_id = ?1 AND kind = 'asset'", f.id));
  if (assets > 0)
    return Error::rejected(
        fmt::format("{} has {}. Delete them first.", f.code, trash::plural(assets, "asset", "assets")));
  BOOST_OUTCOME_TRY(
      auto busy, count(k, fmt::format("SELECT COUNT(*) FROM runs WHERE scene_id = ?1 AND {}", still_generating), f.id));
  if (busy > 0)
    return Error::rejected(fmt::format("{} is still generating, or has a card waiting in the chat", f.code));
  // Wraps the single id as a subquery, the form detach expects after IN.
  BOOST_OUTCOME_TRY(detach(k, "(SELECT ?1)", f.id));
  return tombstone::mark_folder(k, f.id, db::now());
}

// Hides the contents and leaves their `scene_id` in place, unlike detach; restore_scene depends on
// both. Returns the runs filed in the scene or with a picture in it.
Result<std::vector<std::string>> delete_scene_row(const db::Connection& k, std::string_view project_id,
                                                  const Scene& f) {
  BOOST_OUTCOME_TRY(auto live,
                    count(k, "SELECT COUNT(*) FROM live_scenes WHERE project_id = ?1 AND kind = 'scene'", project_id));
  if (live <= 1) return Error::rejected("A project keeps at least one scene");
  BOOST_OUTCOME_TRY(
      auto busy, count(k, fmt::format("SELECT COUNT(*) FROM runs WHERE scene_id = ?1 AND {}", still_generating), f.id));
  if (busy > 0)
    return Error::rejected(fmt::format("{} is still generating, or has a card waiting in the chat", f.code));
  // Taken once and written to every row below: restore_scene compares for equality, so a second
  // call to now() could leave rows behind.
  const std::string stamp = db::now();
  BOOST_OUTCOME_TRY(auto touched, touched_runs(k, project_id, f.id));
  // Runs first, while the pictures still show which runs stay visible elsewhere.
  BOOST_OUTCOME_TRY(
      k.execute("UPDATE runs SET hidden_at = ?3 WHERE project_id = ?1 AND hidden_at IS NULL "
                "AND (scene_id = ?2 OR EXISTS (SELECT 1 FROM images i WHERE i.run_id = runs.id AND i.scene_id = ?2 "
                "AND i.hidden_at IS NULL)) "
                "AND NOT EXISTS (SELECT 1 FROM images i WHERE i.run_id = runs.id AND i.hidden_at IS NULL "
                "AND (i.scene_id IS NULL OR i.scene_id <> ?2))",
                project_id, f.id, stamp));
  // Rows already hidden keep their older stamp and so stay hidden after a restore. A run with
  // visible pictures in S01 and S02 stays visible when S01 is deleted; only its S01 pictures go.
  BOOST_OUTCOME_TRY(
      k.execute("UPDATE images SET hidden_at = ?2 WHERE scene_id = ?1 AND hidden_at IS NULL", f.id, stamp));
  BOOST_OUTCOME_TRY(
      k.execute("UPDATE videos SET hidden_at = ?2 WHERE scene_id = ?1 AND hidden_at IS NULL", f.id, stamp));
  BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET deleted_at = ?2 WHERE id = ?1", f.id, stamp));
  const std::string key = fmt::format("active_scene:{}", project_id);
  BOOST_OUTCOME_TRY(auto active, settings::user_setting(k, key));
  // With the setting cleared, active_scene goes to the film's first folder. An unset value doesn't
  // match and needs no clearing.
  if (active == f.id) {
    BOOST_OUTCOME_TRY(settings::clear_user_setting(k, key));
  }
  return touched;
}

}  // namespace

// The folder is read inside the unit, so the kind that picks the branch belongs to the same state
// as the writes. Only deleting a scene reports run ids; the other kinds return an empty list.
Result<std::vector<std::string>> delete_scene(const db::Conn& c, std::string_view project_id,
                                              std::string_view folder_id) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    BOOST_OUTCOME_TRY(auto f, get_scene(tx, project_id, folder_id));
    const db::Connection& k = tx.connection();
    // Has to come before the branches, since a built-in kind would otherwise reach the last one
    // and be deleted like a custom kind.
    if (built_in(f.kind)) return Error::rejected(fmt::format("{} is part of every project", f.code));
    if (f.kind == "scene") return delete_scene_row(k, project_id, f);
    if (f.kind == "asset" || f.kind == "variant") {
      BOOST_OUTCOME_TRY(delete_asset(k, f));
    } else {
      BOOST_OUTCOME_TRY(delete_kind(k, f));
    }
    return std::vector<std::string>{};
  });
}

// Undoes delete_scene for scenes only. The active scene setting that the delete may have cleared
// isn't put back.
Result<std::vector<std::string>> restore_scene(const db::Conn& c, std::string_view project_id,
                                               std::string_view scene_id) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    const db::Connection& k = tx.connection();
    // Reads deleted rows too, since the scene wanted here normally is one.
    BOOST_OUTCOME_TRY(auto found, read::one(k,
                                             "SELECT code, deleted_at FROM scenes /*all*/ WHERE id = ?1 AND "
                                             "project_id = ?2 AND kind = 'scene'",
                                             read::columns<std::string, std::optional<std::string>>, scene_id,
                                             project_id));
    if (!found) return Error::rejected(gone);
    auto [code, stamp] = std::move(*found);
    // A scene that is already live is no error; a repeated Undo changes nothing and reports no
    // runs.
    if (!stamp) return std::vector<std::string>{};
    // Another folder may have taken the code while this scene was deleted.
    BOOST_OUTCOME_TRY(bool taken, code_taken(k, project_id, code, scene_id));
    if (taken) return Error::rejected(fmt::format("{} already exists. Rename it, then Undo.", code));
    // Only rows with exactly the scene's stamp come back: a picture hidden an hour before the
    // delete carries another stamp and stays hidden. The run may be filed elsewhere, so it is also
    // found through its pictures.
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE runs SET hidden_at = NULL WHERE project_id = ?1 AND hidden_at = ?3 AND "
                  "(scene_id = ?2 OR id IN (SELECT run_id FROM images WHERE scene_id = ?2))",
                  project_id, scene_id, *stamp));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE images SET hidden_at = NULL WHERE scene_id = ?1 AND hidden_at = ?2", scene_id, *stamp));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE videos SET hidden_at = NULL WHERE scene_id = ?1 AND hidden_at = ?2", scene_id, *stamp));
    BOOST_OUTCOME_TRY(k.execute("UPDATE scenes SET deleted_at = NULL WHERE id = ?1", scene_id));
    return touched_runs(k, project_id, scene_id);
  });
}

Result<std::vector<std::string>> move_images(const db::Conn& c, std::string_view project_id,
                                             std::span<const std::string> image_ids, std::string_view target) {
  // The destination is resolved inside the unit, so a folder deleted meanwhile is never filled.
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    BOOST_OUTCOME_TRY(auto to, get_scene(tx, project_id, target));
    if (to.kind != "scene" && to.kind != "asset" && to.kind != "variant")
      return Error::rejected(fmt::format("Frames go in a scene or an asset, not in {}", to.code));
    // `dest` can differ from `target`, as an asset may pass the pictures on to a variant; the
    // steps below must use `dest`.
    BOOST_OUTCOME_TRY(auto dest, runs::generation_folder(tx, project_id, target));
    const db::Connection& k = tx.connection();
    std::vector<std::string> moved;
    for (const std::string& image : image_ids) {
      BOOST_OUTCOME_TRY(auto found, read::one(k, "SELECT run_id, scene_id FROM images WHERE id = ?1 AND project_id = ?2",
                                               read::columns<std::string, std::optional<std::string>>, image,
                                               project_id));
      // One id from outside the film fails the unit, so pictures moved earlier in the loop go back
      // too.
      if (!found) return Error::rejected("That image isn't in this project");
      auto [run, now_in] = std::move(*found);
      // A picture already in place is skipped and its run isn't reported for it. One without a
      // folder never equals `dest`, so it is moved.
      if (now_in == dest) continue;
      // Only the picture changes folder; its run keeps its own `scene_id`, so the two may differ
      // afterwards.
      BOOST_OUTCOME_TRY(k.execute("UPDATE images SET scene_id = ?2 WHERE id = ?1", image, dest));
      add_once(moved, std::move(run));
    }
    return moved;
  });
}

// Counts a run filed elsewhere if one of its pictures is here, and doesn't look at `hidden_at`, so
// it finds the same runs before and after a delete or restore.
Result<std::vector<std::string>> touched_runs(const db::Connection& c, std::string_view project_id,
                                              std::string_view scene_id) {
  return runs::first_texts(c,
                           "SELECT id FROM runs WHERE project_id = ?1 AND (scene_id = ?2 OR id IN (SELECT run_id FROM "
                           "images WHERE scene_id = ?2))",
                           project_id, scene_id);
}

}  // namespace quorvella_core::repo::scenes
