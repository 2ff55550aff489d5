#include "core/canvas/read.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/write.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/models/natural.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::canvas::read {

namespace json = quorvella_base::json;
using model::CanvasNode;
using model::Note;

std::string canvas_id_for(std::string_view project_id, const std::optional<std::string>& scene_id) {
  return "cnv_" + (scene_id ? *scene_id : std::string(project_id));
}

namespace {

// The columns of `list` ("a, b, ...") named on the rows under `alias`.
std::string qualified(std::string_view list, std::string_view alias) {
  std::string out;
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t comma = rest.find(", ");
    out += fmt::format("{}{}.{}", out.empty() ? "" : ", ", alias, rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

// The visible pictures among the ids (`list`, the same ids as a JSON array), in the ids' order;
// ids without a visible row are left out.
Result<std::vector<models::Image>> pictures(const db::Connection& r, const std::vector<std::string>& ids,
                                            const std::string& list) {
  // Only what a picture of the document carries, in `image_row`'s order. The ids lead the join:
  // each is looked up once, with no sorted copy of the list made first.
  static const std::string sql =
      "SELECT i.id, i.run_id, i.idx, i.path, i.thumb_path, i.w, i.h, i.liked, i.liked_at, i.scene_id, i.created_at "
      "FROM json_each(?1) f CROSS JOIN images_here i ON i.id = f.value WHERE " +
      repo::rules::visible_among_many("i");
  std::vector<models::Image> out;
  if (ids.empty()) return out;
  BOOST_OUTCOME_TRY(auto rows, repo::read::all(r, sql, repo::images::image_row, list));
  std::unordered_map<std::string_view, models::Image*> by_id;
  for (models::Image& i : rows) by_id.emplace(i.id, &i);
  out.reserve(rows.size());
  for (const std::string& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(std::move(*it->second));
  }
  return out;
}

// The canvas's own top-level notes, then those on each picture in the pictures' order. `named`
// holds the ids of every picture the document names, the pictures among them.
Result<std::vector<Note>> notes_of(const db::Connection& r, std::string_view canvas_id,
                                   const std::vector<models::Image>& images, const std::string& named) {
  static const std::string own_sql = fmt::format(
      "SELECT {} FROM live_notes WHERE canvas_id = ?1 AND parent_id IS NULL ORDER BY created_at, id",
      rows::note_columns);
  static const std::string on_pictures_sql =
      "SELECT " + qualified(rows::note_columns, "n") +
      " FROM json_each(?1) f CROSS JOIN live_notes n ON n.image_id = f.value WHERE n.parent_id IS NULL "
      "ORDER BY n.created_at, n.id";
  BOOST_OUTCOME_TRY(auto notes, repo::read::all(r, own_sql, rows::note_row, canvas_id));
  if (images.empty()) return notes;
  // Notes on a named picture that doesn't show are read too, and left out here.
  BOOST_OUTCOME_TRY(auto on_pictures, repo::read::all(r, on_pictures_sql, rows::note_row, named));
  std::unordered_map<std::string_view, std::vector<Note*>> by_image;
  for (Note& n : on_pictures) by_image[*n.image_id].push_back(&n);
  notes.reserve(notes.size() + on_pictures.size());
  for (const models::Image& i : images) {
    if (auto it = by_image.find(i.id); it != by_image.end()) {
      for (Note* n : it->second) notes.push_back(std::move(*n));
    }
  }
  return notes;
}

// The synced state with this computer's camera as its "view"; a state that isn't an object is
// shown as it is, without a camera.
Result<std::string> shown_state(const db::Connection& r, std::string_view text, std::string_view me,
                                std::string_view canvas_id) {
  auto parsed = json::parse_strict(text);
  json::value state = parsed ? std::move(parsed).value() : json::value(json::object());
  BOOST_OUTCOME_TRY(auto camera, repo::settings::setting(r, write::camera_key(me, canvas_id)));
  if (json::object* o = state.if_object()) {
    o->erase("view");
    if (camera) {
      if (auto view = json::parse_strict(*camera)) (*o)["view"] = std::move(view).value();
    }
  }
  return json::sorted(state);
}

struct Found {
  std::string id;
  std::string state;
};

Result<model::CanvasDoc> document(const db::Connection& r, std::string_view project_id,
                                  const std::optional<std::string>& scene_id, const std::optional<std::string>& kind) {
  model::CanvasDoc doc;
  doc.project_id = project_id;
  doc.scene_id = scene_id;
  BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(r));
  BOOST_OUTCOME_TRY(auto found,
                    repo::read::one(
                        r,
                        "SELECT c.id, IFNULL(v.state_json, '{}') FROM live_canvases c LEFT JOIN canvas_views v "
                        "ON v.canvas_id = c.id AND v.user_id = ?3 "
                        "WHERE c.project_id = ?1 AND IFNULL(c.scene_id, '') = IFNULL(?2, '')",
                        [](const db::Row& row) -> Result<Found> {
                          BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
                          BOOST_OUTCOME_TRY(auto state, row.get<std::string>(1));
                          return Found{std::move(id), std::move(state)};
                        },
                        project_id, scene_id, me));
  std::string state = "{}";
  if (found) {
    doc.id = std::move(found->id);
    state = std::move(found->state);
    // Above a pulled lower column too, so a read never answers less than a write did.
    BOOST_OUTCOME_TRY(doc.revision, rows::revision(r, doc.id));
  } else {
    doc.id = canvas_id_for(project_id, scene_id);
  }
  BOOST_OUTCOME_TRY(doc.nodes, rows::nodes_of(r, doc.id));
  BOOST_OUTCOME_TRY(rows::approvals(r, doc.nodes));
  if (scene_id) {
    BOOST_OUTCOME_TRY(auto folders, rows::own_folders(r, *scene_id, kind.value_or("")));
    BOOST_OUTCOME_TRY(doc.inbox, rows::inbox_of(r, project_id, folders, doc.id));
  } else {
    BOOST_OUTCOME_TRY(auto windows, scene_windows(r, project_id));
    doc.scenes = std::move(windows);
  }

  // Every picture the document names, once, where it is first named.
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  auto name = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const CanvasNode& n : doc.nodes) {
    if (n.image_id) name(*n.image_id);
  }
  if (doc.scenes) {
    for (const model::SceneWindow& w : *doc.scenes) {
      for (const CanvasNode& n : w.nodes) {
        if (n.image_id) name(*n.image_id);
      }
    }
  }
  for (const std::string& id : doc.inbox) name(id);
  const std::string named = repo::read::id_list(ids);
  BOOST_OUTCOME_TRY(doc.images, pictures(r, ids, named));

  BOOST_OUTCOME_TRY(doc.notes, notes_of(r, doc.id, doc.images, named));
  BOOST_OUTCOME_TRY(auto signing, authors::signing(r, project_id));
  for (Note& n : doc.notes) n.sign(r, signing);
  BOOST_OUTCOME_TRY(threads(r, doc.notes, signing));
  BOOST_OUTCOME_TRY(doc.state, shown_state(r, state, me, doc.id));
  return doc;
}

struct SceneKey {
  std::string id;
  std::int64_t position = 0;
  std::string code;
};

// The folder's kind (none for the film canvas) once the folder or film is known to be readable,
// after making the canvas row for somebody who may edit.
Result<std::optional<std::string>> open_canvas(const db::Conn& c, std::string_view project_id,
                                               const std::optional<std::string>& scene_id) {
  std::optional<std::string> kind;
  if (scene_id) {
    BOOST_OUTCOME_TRY(auto folder, repo::scenes::get_scene(c, project_id, *scene_id));
    if (folder.kind == "variant") return Error::rejected("A variant's canvas is its character's");
    kind = std::move(folder.kind);
  } else {
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
    (void)film;
  }
  BOOST_OUTCOME_TRY(bool viewer, sharing::viewer(*c.read(), project_id));
  if (!viewer) {
    // Written on its own before the read, so every later change finds a row to count on; a
    // row already there, live or marked, is left as it is.
    BOOST_OUTCOME_TRY(c.conn()->execute("INSERT OR IGNORE INTO canvases (id, project_id, scene_id, created_at, "
                                        "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                                        canvas_id_for(project_id, scene_id), project_id, scene_id, db::now()));
  }
  return kind;
}

}  // namespace

Result<model::CanvasDoc> canvas_get(const db::Conn& c, std::string_view project_id,
                                    const std::optional<std::string>& scene_id) {
  BOOST_OUTCOME_TRY(auto kind, open_canvas(c, project_id, scene_id));
  // One snapshot on a reader: the answer agrees with itself, and writers go on meanwhile.
  return db::read_snapshot(
      c, [&](const db::Connection& r) -> Result<model::CanvasDoc> { return document(r, project_id, scene_id, kind); });
}

Result<model::CanvasDoc> canvas_get_held(const db::Connection& w, std::string_view project_id,
                                         const std::optional<std::string>& scene_id) {
  BOOST_OUTCOME_TRY(auto kind, open_canvas(w, project_id, scene_id));
  return document(w, project_id, scene_id, kind);
}

Result<std::vector<model::SceneWindow>> scene_windows(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto scenes, repo::read::all(
                                     c,
                                     "SELECT id, position, code FROM live_scenes WHERE project_id = ?1 AND "
                                     "kind = 'scene' ORDER BY position, rowid",
                                     [](const db::Row& row) -> Result<SceneKey> {
                                       SceneKey k;
                                       BOOST_OUTCOME_TRY(k.id, row.get<std::string>(0));
                                       BOOST_OUTCOME_TRY(k.position, row.get<std::int64_t>(1));
                                       BOOST_OUTCOME_TRY(k.code, row.get<std::string>(2));
                                       return k;
                                     },
                                     project_id));
  std::stable_sort(scenes.begin(), scenes.end(), [](const SceneKey& a, const SceneKey& b) {
    if (a.position != b.position) return a.position < b.position;
    return models::natural_cmp(a.code, b.code) < 0;
  });

  std::unordered_map<std::string, std::string> canvas_of;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT scene_id, id FROM live_canvases WHERE project_id = ?1 AND scene_id IS NOT NULL",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto scene, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(1));
        canvas_of.emplace(std::move(scene), std::move(id));
        return success();
      },
      project_id));

  // The nodes of every scene canvas in one query, handed out by canvas.
  static const std::string windows_sql =
      "SELECT " + qualified(rows::node_columns, "n") +
      " FROM live_canvas_nodes n JOIN live_canvases c ON c.id = n.canvas_id "
      "JOIN scenes /*all*/ s ON s.id = c.scene_id WHERE c.project_id = ?1 AND s.kind = 'scene' "
      "ORDER BY n.canvas_id, n.z, n.id";
  std::unordered_map<std::string, std::vector<CanvasNode>> nodes_by_canvas;
  BOOST_OUTCOME_TRY(c.for_each(
      windows_sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto node, rows::node_row(row));
        std::string canvas = node.canvas_id;
        nodes_by_canvas[std::move(canvas)].push_back(std::move(node));
        return success();
      },
      project_id));

  // Liked pictures of each scene no card on a canvas of that scene shows.
  static const std::string waiting =
      "SELECT i.scene_id, COUNT(*) FROM images i WHERE i.project_id = ?1 AND i.liked = 1 AND i.scene_id IS NOT NULL "
      "AND " +
      repo::rules::visible_among_many("i") +
      " AND NOT EXISTS (SELECT 1 FROM live_canvas_nodes n JOIN live_canvases c ON c.id = n.canvas_id "
      "WHERE c.project_id = ?1 AND c.scene_id = i.scene_id AND n.image_id = i.id) GROUP BY i.scene_id";
  std::unordered_map<std::string, std::int64_t> inbox_counts;
  BOOST_OUTCOME_TRY(c.for_each(
      waiting,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto scene, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto count, row.get<std::int64_t>(1));
        inbox_counts.emplace(std::move(scene), count);
        return success();
      },
      project_id));

  std::vector<model::SceneWindow> windows;
  windows.reserve(scenes.size());
  for (SceneKey& s : scenes) {
    model::SceneWindow w;
    if (auto it = canvas_of.find(s.id); it != canvas_of.end()) {
      w.canvas_id = it->second;
      if (auto nodes = nodes_by_canvas.find(it->second); nodes != nodes_by_canvas.end()) {
        w.nodes = std::move(nodes->second);
      }
    }
    // A window shows its nodes even when their approvals can't be completed; `approvals` fails
    // only before it changes a node.
    if (auto done = rows::approvals(c, w.nodes); !done) {
      spdlog::warn("canvas: approvals of the window of scene {} left as stored: {}", s.id, done.error());
    }
    if (auto it = inbox_counts.find(s.id); it != inbox_counts.end()) w.inbox_count = it->second;
    w.scene_id = std::move(s.id);
    windows.push_back(std::move(w));
  }
  return windows;
}

Result<void> threads(const db::Connection& c, std::vector<Note>& notes, const authors::Signing& signing) {
  if (notes.empty()) return success();
  std::vector<std::string> ids;
  ids.reserve(notes.size());
  for (const Note& n : notes) ids.push_back(n.id);
  const std::string list = repo::read::id_list(ids);
  static const std::string replies_sql =
      "SELECT " + qualified(rows::note_columns, "n") +
      " FROM json_each(?1) f CROSS JOIN live_notes n ON n.parent_id = f.value ORDER BY n.created_at, n.id";
  BOOST_OUTCOME_TRY(auto replies, repo::read::all(c, replies_sql, rows::note_row, list));
  BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(c));
  BOOST_OUTCOME_TRY(auto unread_ids,
                    repo::runs::first_texts(c,
                                            "SELECT DISTINCT thread_id FROM notifications WHERE user_id = ?1 AND "
                                            "source = 'notes' AND read_at IS NULL AND thread_id IN "
                                            "(SELECT value FROM json_each(?2))",
                                            me, list));
  const std::unordered_set<std::string> unread(unread_ids.begin(), unread_ids.end());
  std::unordered_map<std::string, std::vector<Note>> by_parent;
  for (Note& reply : replies) {
    reply.sign(c, signing);
    std::string parent = *reply.parent_id;
    by_parent[std::move(parent)].push_back(std::move(reply));
  }
  for (Note& n : notes) {
    auto it = by_parent.find(n.id);
    n.replies = it != by_parent.end() ? std::move(it->second) : std::vector<Note>{};
    n.unread = unread.contains(n.id);
  }
  return success();
}

}  // namespace quorvella_core::canvas::read
