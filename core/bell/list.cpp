/*
 * Lists the current user's notifications, marks them read and picks the text of a mention banner.
 * One query selects the rows and leaves out hidden ones, item_row copies the columns, and dress
 * fills in the rest with further lookups on the same read connection. Marking goes through
 * read_where, which takes a connection so that it can join a unit its caller has already begun.
 * The banner is chosen from the finished list, so a hidden notification, or one beyond the list's
 * limit, never produces one.
 */
#include <algorithm>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "base/json_describe.hpp"
#include "core/bell/bell.hpp"
#include "core/canvas/rows.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::bell {

// Boost.Describe knows just the members named here, so a field added to Item must be added here
// too before to_json can see it.
BOOST_DESCRIBE_STRUCT(Item, (),
                      (id, project_id, film, kind, actor_id, actor, photo_url, source, note_id, thread_id, node_id,
                       canvas_id, video_id, scene_id, place, scene_title, shot, image_id, thumb_path, text,
                       created_at, read))

boost::json::value to_json(const Item& item) { return quorvella_base::json::to_value(item); }

namespace {

// Bound as the LIMIT of list_sql. Hidden rows are filtered out before the limit applies, so they
// don't use up places among the newest 100.
constexpr std::int64_t most_items = 100;

// A notification stays hidden while its film is in the Trash or its share ended, and while the
// note, scene or node it names is marked deleted; a row that never arrived hides nothing.
constexpr const char* list_sql =
    "SELECT n.id, n.project_id, p.name, n.kind, n.actor_id, n.actor_name, n.source, n.note_id, n.thread_id, "
    "n.node_id, n.canvas_id, n.video_id, "
    "CASE WHEN n.scene_id IS NOT NULL THEN n.scene_id "
    "WHEN n.source = 'video_notes' THEN (SELECT v.scene_id FROM videos v WHERE v.id = n.video_id) "
    "WHEN n.canvas_id IS NOT NULL THEN (SELECT c.scene_id FROM canvases /*all*/ c WHERE c.id = n.canvas_id) "
    "ELSE (SELECT i.scene_id FROM images i WHERE i.id = n.image_id) END, "
    "n.image_id, n.text, n.created_at, n.read_at IS NOT NULL "
    "FROM notifications n JOIN projects p ON p.id = n.project_id "
    "WHERE n.user_id = ?1 AND p.deleted_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM project_shares s WHERE s.project_id = n.project_id AND s.ended_at IS NOT NULL) "
    "AND (n.source <> 'notes' OR NOT EXISTS (SELECT 1 FROM notes /*all*/ x WHERE x.id IN (n.note_id, n.thread_id) "
    "AND x.deleted_at IS NOT NULL)) "
    "AND (n.source <> 'video_notes' OR NOT EXISTS (SELECT 1 FROM video_notes /*all*/ x WHERE x.id IN (n.note_id, "
    "n.thread_id) AND x.deleted_at IS NOT NULL)) "
    "AND (n.source <> 'scenes' OR NOT EXISTS (SELECT 1 FROM scenes /*all*/ x WHERE x.id = n.scene_id AND "
    "x.deleted_at IS NOT NULL)) "
    "AND (n.source <> 'canvas_nodes' OR NOT EXISTS (SELECT 1 FROM canvas_nodes /*all*/ x WHERE x.id = n.node_id AND "
    "x.deleted_at IS NOT NULL)) "
    "ORDER BY n.created_at DESC, n.id DESC LIMIT ?2";

// Columns are read by position, so this order must match the SELECT in list_sql: the CASE that
// finds the scene is column 12 and the read flag column 16. A column inserted in the middle shifts
// all the numbers after it. The fields not set here are left for dress.
Result<Item> item_row(const db::Row& row) {
  Item it;
  BOOST_OUTCOME_TRY(it.id, row.get<std::string>(0));
  BOOST_OUTCOME_TRY(it.project_id, row.get<std::string>(1));
  BOOST_OUTCOME_TRY(it.film, row.get<std::string>(2));
  BOOST_OUTCOME_TRY(it.kind, row.get<std::string>(3));
  BOOST_OUTCOME_TRY(it.actor_id, row.get<std::optional<std::string>>(4));
  BOOST_OUTCOME_TRY(it.actor, row.get<std::string>(5));
  BOOST_OUTCOME_TRY(it.source, row.get<std::string>(6));
  BOOST_OUTCOME_TRY(it.note_id, row.get<std::optional<std::string>>(7));
  BOOST_OUTCOME_TRY(it.thread_id, row.get<std::optional<std::string>>(8));
  BOOST_OUTCOME_TRY(it.node_id, row.get<std::optional<std::string>>(9));
  BOOST_OUTCOME_TRY(it.canvas_id, row.get<std::optional<std::string>>(10));
  BOOST_OUTCOME_TRY(it.video_id, row.get<std::optional<std::string>>(11));
  // The notification's own scene comes first, then that of its video, its canvas or its image. It
  // is empty when the chosen source has no scene, and dress then treats the item as belonging to
  // the whole film.
  BOOST_OUTCOME_TRY(it.scene_id, row.get<std::optional<std::string>>(12));
  BOOST_OUTCOME_TRY(it.image_id, row.get<std::optional<std::string>>(13));
  BOOST_OUTCOME_TRY(it.text, row.get<std::string>(14));
  BOOST_OUTCOME_TRY(it.created_at, row.get<std::string>(15));
  // The query selects "read_at IS NOT NULL", so this is a plain yes or no and the time itself
  // isn't passed on.
  BOOST_OUTCOME_TRY(it.read, row.get<bool>(16));
  return it;
}

struct SceneText {
  std::string code;
  std::string title;
};

// What the list adds to a row: where it is, the assigned scene's title, the approved shot's
// label, the picture's thumbnail and the actor's photo.
Result<void> dress(const db::Connection& r, Item& it) {
  // Stays empty both when the item names no scene and when the scene's row isn't found. The lookup
  // reads scenes and not live_scenes, so a notification that outlives its scene, such as one about
  // a note, can still show the scene's code.
  std::optional<SceneText> scene;
  if (it.scene_id) {
    BOOST_OUTCOME_TRY(scene, repo::read::one(
                                 r, "SELECT code, title FROM scenes /*all*/ WHERE id = ?1",
                                 [](const db::Row& row) -> Result<SceneText> {
                                   SceneText s;
                                   BOOST_OUTCOME_TRY(s.code, row.get<std::string>(0));
                                   BOOST_OUTCOME_TRY(s.title, row.get<std::string>(1));
                                   return s;
                                 },
                                 *it.scene_id));
    // There are three cases: a scene that is found gives its code, a scene id without a row gives
    // the film's name, and no scene id at all gives the word "Film".
    it.place = scene ? scene->code : it.film;
  } else {
    it.place = "Film";
  }
  // The text stored with the notification stands in when the scene's row is missing.
  if (it.kind == "assign") it.scene_title = scene ? scene->title : it.text;
  if (it.kind == "approve") {
    std::optional<std::string> label;
    if (it.node_id) {
      BOOST_OUTCOME_TRY(label, canvas::rows::shot_label(r, *it.node_id));
    }
    // The stored text is used when the notification names no node, or when no label is found for
    // the node it names.
    it.shot = label ? std::move(label) : it.text;
  }
  if (it.image_id) {
    BOOST_OUTCOME_TRY(auto picture, repo::read::one(r, "SELECT * FROM images_here WHERE id = ?1",
                                                    repo::images::image_row, *it.image_id));
    // A picture without a row in images_here is no error; the item is then listed without a
    // thumbnail.
    if (picture) it.thumb_path = std::move(picture->thumb_path);
  }
  if (it.actor_id) it.photo_url = sharing::photo_here(r, *it.actor_id);
  return success();
}

}  // namespace

Result<std::vector<Item>> list(const db::Db& db) {
  const db::ReadRef r = db.read();
  BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(*r));
  // The user "local" gets an empty list before the query runs.
  if (me == "local") return std::vector<Item>{};
  BOOST_OUTCOME_TRY(auto items, repo::read::all(*r, list_sql, item_row, me, most_items));
  // Each item costs several small lookups, which the limit on the list keeps bounded. An error in
  // one of them fails the whole list.
  for (Item& it : items) {
    BOOST_OUTCOME_TRY(dress(*r, it));
  }
  return items;
}

// Marks the current user's unread notifications and returns how many changed. What a and b hold
// depends on where: for listed, a is a JSON array of ids; for thread, a is the project and b the
// thread; for every, neither is used. The "read_at IS NULL" condition keeps the time of the first
// reading and leaves rows already read out of the count.
Result<std::int64_t> read_where(const db::Connection& c, Where where, std::string_view a, std::string_view b) {
  BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(c));
  const std::string now = db::now();
  constexpr const char* mark = "UPDATE notifications SET read_at = ?1 WHERE user_id = ?2 AND read_at IS NULL";
  std::string sql = mark;
  // json_each unpacks the array into rows, so a single parameter carries any number of ids, for
  // example ["n1","n2"].
  if (where == Where::listed) sql += " AND id IN (SELECT value FROM json_each(?3))";
  if (where == Where::thread) sql += " AND project_id = ?3 AND thread_id = ?4";
  // Each branch must bind exactly the parameters its SQL names: two for every, three for listed
  // and four for thread. A new condition above needs its values added here.
  Result<int> changed = where == Where::every    ? c.execute(sql, now, me)
                        : where == Where::listed ? c.execute(sql, now, me, a)
                                                 : c.execute(sql, now, me, a, b);
  BOOST_OUTCOME_TRY(auto n, std::move(changed));
  return static_cast<std::int64_t>(n);
}

Result<std::vector<std::string>> read(const db::Db& db, const std::optional<std::vector<std::string>>& ids) {
  // Written before the unit begins: a list that can't be written marks nothing.
  const std::optional<std::string> array = ids ? std::optional(repo::read::id_list(*ids)) : std::nullopt;
  return db.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(w));
    // The films that had something unread, which is what the caller gets back. They must be
    // collected before the update, because the same "read_at IS NULL" condition would find nothing
    // after it. Neither statement applies the filters of list_sql, so hidden notifications are
    // marked and their films reported as well.
    std::vector<std::string> films;
    // What counts is whether a list was given, not whether it has entries: an empty list still
    // takes this branch and doesn't mark everything.
    if (array) {
      BOOST_OUTCOME_TRY(films, repo::runs::first_texts(w,
                                                       "SELECT DISTINCT project_id FROM notifications WHERE "
                                                       "user_id = ?1 AND read_at IS NULL AND id IN (SELECT value "
                                                       "FROM json_each(?2)) ORDER BY project_id",
                                                       me, *array));
      BOOST_OUTCOME_TRY(read_where(w, Where::listed, *array));
    } else {
      BOOST_OUTCOME_TRY(films, repo::runs::first_texts(w,
                                                       "SELECT DISTINCT project_id FROM notifications WHERE "
                                                       "user_id = ?1 AND read_at IS NULL ORDER BY project_id",
                                                       me));
      BOOST_OUTCOME_TRY(read_where(w, Where::every));
    }
    return films;
  });
}

Result<std::int64_t> read_thread(const db::Db& db, std::string_view project_id, std::string_view thread_id) {
  return db.atomic([&](db::Tx& tx) -> Result<std::int64_t> {
    // The count is 0 when the user has nothing unread in the thread, which is not an error.
    BOOST_OUTCOME_TRY(auto n, read_where(tx.connection(), Where::thread, project_id, thread_id));
    return n;
  });
}

Result<std::optional<Banner>> banner(const db::Db& db, std::string_view notification_id) {
  BOOST_OUTCOME_TRY(auto items, list(db));
  // Only an unread mention qualifies. Other kinds, and a mention already read, give an empty
  // result and leave no record in notifications_banner.
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) {
    return i.id == notification_id && i.kind == "mention" && !i.read;
  });
  if (it == items.end()) return std::optional<Banner>{};
  // The insert alone decides "once": of two racing calls only one changes a row.
  BOOST_OUTCOME_TRY(auto shown, db.conn()->execute("INSERT OR IGNORE INTO notifications_banner (id, at) VALUES (?1, ?2)",
                                                   notification_id, db::now()));
  // No row was inserted, so this notification already had its banner. The record is made before
  // the banner is returned, so a caller that drops the result won't be offered it again.
  if (shown == 0) return std::optional<Banner>{};
  // With the actor "Ana", the place "3A" and the text "@[Bo](u:7) look", the banner reads "Ana
  // mentioned you in 3A" over "@Bo look".
  return std::optional<Banner>(Banner{fmt::format("{} mentioned you in {}", it->actor, it->place), plain(it->text)});
}

}  // namespace quorvella_core::bell
