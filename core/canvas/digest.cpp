// What the assistant reads of a canvas: a scene by its code, a canvas's id, a free spot, and
// the digest of a scene's canvas or of the film canvas.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/summary.hpp"
#include "core/db/db.hpp"
#include "core/repo/read.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::canvas::summary {

namespace json = boost::json;
using model::CanvasNode;
using model::NodeKind;

// Compares the trimmed code without regard to case and returns the first scene that matches. The
// codes passed on the way are collected as it goes, so on a miss the loop has visited the whole
// list and the error can name every scene there is to choose from.
Result<models::Scene> scene_by_code(const db::Db& db, std::string_view project_id, std::string_view code) {
  BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(db, project_id));
  const std::string_view wanted = repo::text::trim(code);
  std::string codes;
  for (models::Scene& s : folders) {
    // Entries of other kinds share this list. Skipping them here keeps them out of both the match
    // and the codes named in the error.
    if (s.kind != "scene") continue;
    // `s` refers to an element of the local list, so without the move the scene would be copied.
    // The loop ends here, so the emptied element is not read again.
    if (repo::text::nocase_equal(s.code, wanted)) return std::move(s);
    if (!codes.empty()) codes += ", ";
    codes += s.code;
  }
  return Error::rejected(fmt::format("No scene called {}. Scenes: {}", wanted, codes));
}

Result<std::string> canvas_id(const db::Db& db, std::string_view project_id, const std::optional<std::string>& scene_id) {
  // Both sides go through IFNULL because NULL = NULL is not true in SQL. A plain comparison would
  // find no row when `scene_id` is null, which is how the film canvas is asked for. The whole
  // document is read below only if this lookup finds nothing.
  BOOST_OUTCOME_TRY(auto found, db.read()->query_optional<std::string>(
                                    "SELECT id FROM live_canvases WHERE project_id = ?1 AND "
                                    "IFNULL(scene_id, '') = IFNULL(?2, '')",
                                    project_id, scene_id));
  if (found) return std::move(*found);
  BOOST_OUTCOME_TRY(auto doc, read::canvas_get(db, project_id, scene_id));
  return std::move(doc.id);
}

// Gives a point 48 to the right of the rightmost edge, level with the topmost item. With a card at
// (100, 40) and a note at (400, 10) the edges are 308 and 640, so the result is (688, 10). Only
// top-level nodes and free notes are measured, and an empty canvas gives (0, 0).
std::pair<double, double> free_spot(const model::CanvasDoc& doc) {
  constexpr double card_w = 208;
  constexpr double shot_w = 168;
  constexpr double strip_pad = 32;
  constexpr double note_w = 240;
  constexpr double gap = 48;
  const Tree tree(doc.nodes, doc.images);
  std::optional<double> right;
  std::optional<double> top;
  // The two extremes are tracked apart, so they may come from different items. They are always set
  // together, which is why testing `right` alone is enough before `top` is read at the end.
  auto edge = [&](double r, double y) {
    right = right ? std::max(*right, r) : r;
    top = top ? std::min(*top, y) : y;
  };
  for (const CanvasNode* n : tree.children(std::nullopt)) {
    switch (n->kind) {
      case NodeKind::card:
        edge(n->x + card_w, n->y);
        break;
      // A strip's width comes from its shots, not from its stored `w`, and has room for one more
      // shot than it holds. Three shots give 168 * 4 + 32 = 704, and a strip with none still takes
      // 200.
      case NodeKind::shots: {
        const auto under = tree.children(n->id);
        const auto shots =
            std::count_if(under.begin(), under.end(), [](const CanvasNode* s) { return s->kind == NodeKind::shot; });
        edge(n->x + (shot_w * static_cast<double>(shots + 1) + strip_pad), n->y);
        break;
      }
      case NodeKind::group:
      case NodeKind::shot:
        edge(n->x + n->w, n->y);
        break;
    }
  }
  for (const model::Note& note : doc.notes) {
    // A note tied to a node is left out, as is one with no canvas.
    if (note.canvas_id && !note.node_id) edge(note.x + note_w, note.y);
  }
  if (!right) return {0, 0};
  return {*right + gap, *top};
}

namespace {

// Builds from pointer and length because the standard and Boost views are different types. The
// characters are copied, so the JSON value may outlive what `s` points to.
json::string text(std::string_view s) { return json::string(json::string_view(s.data(), s.size())); }

json::array strings(const std::vector<std::string_view>& list) {
  json::array out;
  for (std::string_view s : list) out.emplace_back(text(s));
  return out;
}

// The full form of one scene, with a numbered entry for each shot. Keys are added in alphabetical
// order here and in the forms below, and a Boost.JSON object keeps insertion order, so a new key
// belongs in its alphabetical place.
json::value scene_form(const models::Scene& scene, const model::CanvasDoc& doc) {
  const Tree tree(doc.nodes, doc.images);
  json::array shots;
  double seconds = 0;
  std::int64_t number = 0;
  for (const Shot& s : tree.shots()) {
    json::object o;
    // A shot without a cover or name gets an explicit null, so each shot object has the same five
    // keys.
    o.emplace("cover", s.cover ? json::value(text(*s.cover)) : json::value(nullptr));
    o.emplace("name", s.name ? json::value(text(*s.name)) : json::value(nullptr));
    o.emplace("options", static_cast<std::int64_t>(s.cards));
    o.emplace("seconds", s.seconds);
    o.emplace("shot", ++number);
    seconds += s.seconds;
    shots.emplace_back(std::move(o));
  }
  json::object out;
  out.emplace("groups", tree.groups(std::nullopt));
  out.emplace("inbox", static_cast<std::int64_t>(doc.inbox.size()));
  out.emplace("loose_cards", strings(tree.cards(std::nullopt)));
  out.emplace("notes", tree.open_notes(doc.notes));
  out.emplace("scene", scene.code);
  out.emplace("seconds", seconds);
  out.emplace("shots", std::move(shots));
  out.emplace("title", scene.title);
  return out;
}

// The SQL must take the id list as ?1 and return the id in column 0 and its count in column 1.
// Grouping gives no row for an id without matches, so such ids stay absent from `into` and
// `count_of` reads them as zero.
Result<void> count_into(const db::Connection& w, std::string_view sql, const std::vector<std::string>& ids,
                        std::unordered_map<std::string, std::int64_t>& into) {
  if (ids.empty()) return success();
  return w.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto n, row.get<std::int64_t>(1));
        into.emplace(std::move(id), n);
        return success();
      },
      repo::read::id_list(ids));
}

// The distinct visible pictures any node of the window shows, in first-shown order.
std::vector<std::string> window_pictures(const model::SceneWindow& window,
                                         const std::unordered_set<std::string_view>& visible) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const CanvasNode& n : window.nodes) {
    // The insert comes last so that only a picture that passed the other tests is marked as seen.
    // The views in `seen` point into the window's own nodes, which outlive this call.
    if (n.image_id && visible.contains(*n.image_id) && seen.insert(*n.image_id).second) out.push_back(*n.image_id);
  }
  return out;
}

std::int64_t count_of(const std::unordered_map<std::string, std::int64_t>& counts, const std::string& id) {
  auto it = counts.find(id);
  return it != counts.end() ? it->second : 0;
}

// The open top-level notes of each window, in window order: those on its canvas and on the
// visible pictures it shows. Two grouped queries in place of one count per window and picture.
Result<std::vector<std::int64_t>> open_by_window(const db::Connection& w, const model::CanvasDoc& doc) {
  std::unordered_set<std::string_view> visible;
  for (const models::Image& i : doc.images) visible.insert(i.id);
  std::vector<std::vector<std::string>> shown;
  std::vector<std::string> canvases;
  std::vector<std::string> pictures;
  std::unordered_set<std::string> seen;
  // `doc.scenes` must hold a value here, as it is dereferenced directly.
  for (const model::SceneWindow& window : *doc.scenes) {
    // An entry is added even for a window without a canvas, so that `shown[i]` keeps matching
    // window `i`. Skipping it would shift the later counts onto the wrong scenes.
    shown.emplace_back();
    if (!window.canvas_id) continue;
    canvases.push_back(*window.canvas_id);
    shown.back() = window_pictures(window, visible);
    for (const std::string& p : shown.back()) {
      // Ids are made distinct across windows for the query only. `shown` keeps each window's own
      // list, so a picture on two scenes adds its notes to both.
      if (seen.insert(p).second) pictures.push_back(p);
    }
  }
  std::unordered_map<std::string, std::int64_t> by_canvas;
  std::unordered_map<std::string, std::int64_t> by_picture;
  BOOST_OUTCOME_TRY(count_into(w,
                               "SELECT canvas_id, COUNT(*) FROM live_notes WHERE canvas_id IN (SELECT value FROM "
                               "json_each(?1)) AND done_at IS NULL AND parent_id IS NULL GROUP BY canvas_id",
                               canvases, by_canvas));
  BOOST_OUTCOME_TRY(count_into(w,
                               "SELECT image_id, COUNT(*) FROM live_notes WHERE image_id IN (SELECT value FROM "
                               "json_each(?1)) AND done_at IS NULL AND parent_id IS NULL GROUP BY image_id",
                               pictures, by_picture));
  std::vector<std::int64_t> out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::optional<std::string>& canvas = (*doc.scenes)[i].canvas_id;
    // A canvas with 2 open notes that shows one picture with 3 and another with none gives 2 + 3 +
    // 0 = 5. A window without a canvas gives 0, since its picture list is empty too.
    std::int64_t open = canvas ? count_of(by_canvas, *canvas) : 0;
    for (const std::string& p : shown[i]) open += count_of(by_picture, p);
    out.push_back(open);
  }
  return out;
}

// The short form of one scene inside the film digest, giving counts where `scene_form` gives lists
// of cards and notes. `scene` may be null, and then code and title are written as empty strings.
json::value window_form(const model::SceneWindow& window, const model::CanvasDoc& doc, const models::Scene* scene,
                        std::int64_t open) {
  // The nodes come from the window, but the pictures come from the film document.
  const Tree tree(window.nodes, doc.images);
  json::array covers;
  json::array shot_seconds;
  std::int64_t empty = 0;
  double seconds = 0;
  const std::vector<Shot> shots = tree.shots();
  // `covers` and `shot_seconds` are filled in step, so entry i of each is about the same shot. A
  // missing cover must therefore still add a null.
  for (const Shot& s : shots) {
    covers.emplace_back(s.cover ? json::value(text(*s.cover)) : json::value(nullptr));
    shot_seconds.emplace_back(s.seconds);
    if (s.cards == 0) ++empty;
    seconds += s.seconds;
  }
  json::array groups;
  for (const CanvasNode* n : tree.children(std::nullopt)) {
    if (n->kind != NodeKind::group) continue;
    json::object g;
    g.emplace("cards", static_cast<std::int64_t>(tree.cards(n->id).size()));
    g.emplace("name", Tree::name(*n, "Group"));
    groups.emplace_back(std::move(g));
  }
  json::object out;
  out.emplace("covers", std::move(covers));
  out.emplace("empty_shots", empty);
  out.emplace("groups", std::move(groups));
  out.emplace("inbox", window.inbox_count);
  out.emplace("loose_cards", static_cast<std::int64_t>(tree.cards(std::nullopt).size()));
  out.emplace("open_notes", open);
  out.emplace("scene", scene ? scene->code : std::string());
  out.emplace("seconds", seconds);
  out.emplace("shot_seconds", std::move(shot_seconds));
  out.emplace("shots", static_cast<std::int64_t>(shots.size()));
  out.emplace("title", scene ? scene->title : std::string());
  return out;
}

Result<json::value> film_form(const db::Db& db, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(db, project_id));
  std::erase_if(folders, [](const models::Scene& s) { return s.kind != "scene"; });

  // The document and its counts under one hold, so a batch can't slip between them.
  const db::ConnRef w = db.conn();
  // No scene id means the film canvas. The scene list was read before this hold began, so a window
  // may name a scene that is not in it.
  BOOST_OUTCOME_TRY(auto doc, read::canvas_get_held(*w, project_id, std::nullopt));
  BOOST_OUTCOME_TRY(auto open, open_by_window(*w, doc));

  json::array scenes;
  for (std::size_t i = 0; i < doc.scenes->size(); ++i) {
    const model::SceneWindow& window = (*doc.scenes)[i];
    auto scene = std::find_if(folders.begin(), folders.end(),
                              [&](const models::Scene& s) { return s.id == window.scene_id; });
    // `open_by_window` returns one count per window in the same order, so index `i` fits both.
    scenes.emplace_back(window_form(window, doc, scene != folders.end() ? &*scene : nullptr, open[i]));
  }
  const Tree tree(doc.nodes, doc.images);
  json::object film;
  film.emplace("groups", tree.groups(std::nullopt));
  film.emplace("loose_cards", strings(tree.cards(std::nullopt)));
  film.emplace("notes", tree.open_notes(doc.notes));
  json::object out;
  out.emplace("film", std::move(film));
  out.emplace("scenes", std::move(scenes));
  return json::value(std::move(out));
}

}  // namespace

// A missing or blank code gives the film digest, anything else the digest of that one scene. An
// unknown code returns the error from `scene_by_code`, not the film.
Result<json::value> summary(const db::Db& db, std::string_view project_id, const std::optional<std::string>& scene_code) {
  const std::string_view code = scene_code ? repo::text::trim(*scene_code) : std::string_view();
  if (code.empty()) return film_form(db, project_id);
  BOOST_OUTCOME_TRY(auto scene, scene_by_code(db, project_id, code));
  BOOST_OUTCOME_TRY(auto doc, read::canvas_get(db, project_id, scene.id));
  return scene_form(scene, doc);
}

}  // namespace quorvella_core::canvas::summary
