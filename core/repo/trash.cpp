/*
 * Collects the entries of the Trash from rows whose deletion or hiding stamp lies after a cutoff,
 * and words them for display. list_trash passes one connection, one cutoff and one output vector
 * through list_scenes, list_folders, list_batches and list_more, then sorts the whole. Rows marked
 * by the same action share a stamp, and several queries compare stamps to leave out what another
 * entry already stands for. project_trash builds the separate list of deleted films.
 */
#include "core/repo/trash.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "base/unicode.hpp"
#include "core/common/rules.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::repo::trash {

namespace json = quorvella_base::json;

// The JSON form is built from the members named here, so a field added to TrashItem has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(TrashItem, (), (kind, id, name, detail, code, picture, note, deleted_at))

json::value to_json(const TrashItem& item) { return json::to_value(item); }

namespace {

using Text = std::optional<std::string>;

// Counts only pictures and videos whose hiding stamp equals the scene's own, so what was hidden
// earlier by another action isn't counted. A scene deleted together with 3 pictures and 1 video
// reads "Scene · 3 images, 1 video"; with neither it reads just "Scene".
Result<void> list_scenes(const db::Connection& c, std::string_view p, const std::string& cutoff,
                         std::vector<TrashItem>& out) {
  return c.for_each(
      "SELECT s.id, s.code, s.title, s.deleted_at, "
      "(SELECT COUNT(*) FROM images i WHERE i.scene_id = s.id AND i.hidden_at = s.deleted_at), "
      "(SELECT COUNT(*) FROM videos v WHERE v.scene_id = s.id AND v.hidden_at = s.deleted_at) "
      "FROM scenes /*all*/ s WHERE s.project_id = ?1 AND s.kind = 'scene' AND s.deleted_at > ?2",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto code, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto title, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(3));
        BOOST_OUTCOME_TRY(auto pictures, r.get<std::int64_t>(4));
        BOOST_OUTCOME_TRY(auto videos, r.get<std::int64_t>(5));
        std::vector<std::string> counts;
        if (pictures > 0) counts.push_back(plural(pictures, "image", "images"));
        if (videos > 0) counts.push_back(plural(videos, "video", "videos"));
        std::string detail = counts.empty() ? "Scene" : fmt::format("Scene · {}", fmt::join(counts, ", "));
        // A blank title falls back to the code. The name takes a copy, so this has to stay ahead
        // of the line that moves the code into the entry.
        std::string name = text::trim(title).empty() ? code : title;
        TrashItem t = item("scene", std::move(id), std::move(name), std::move(detail), std::move(at));
        t.code = std::move(code);
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff);
}

// A folder is left out when its parent carries the same stamp. Deleting an asset together with its
// two variants thus gives one entry, while a variant deleted on its own beforehand has another
// stamp and keeps its own. The thumbnail comes from the folder's locked image, or else from a
// child that has one; with several such children, which one is used is not fixed.
Result<void> list_folders(const db::Connection& c, std::string_view p, const std::string& cutoff,
                          std::vector<TrashItem>& out) {
  return c.for_each(
      "SELECT s.id, s.code, s.kind, s.deleted_at, (SELECT pr.code FROM scenes /*all*/ pr WHERE pr.id = s.parent_id), "
      "(SELECT i.thumb_path FROM images_here i WHERE i.id = COALESCE(s.locked_image_id, (SELECT ch.locked_image_id "
      "FROM scenes /*all*/ ch WHERE ch.parent_id = s.id AND ch.locked_image_id IS NOT NULL LIMIT 1))) "
      "FROM scenes /*all*/ s WHERE s.project_id = ?1 AND s.kind <> 'scene' AND s.deleted_at > ?2 AND NOT EXISTS "
      "(SELECT 1 FROM scenes /*all*/ pr WHERE pr.id = s.parent_id AND pr.deleted_at = s.deleted_at)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto code, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto kind, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(3));
        BOOST_OUTCOME_TRY(auto parent, r.get<Text>(4));
        BOOST_OUTCOME_TRY(auto picture, r.get<Text>(5));
        // The parent's code is read whether or not the parent is deleted itself. Without a parent
        // row the detail is the bare "Variant".
        std::string detail = kind == "variant" ? (parent ? "Variant of " + *parent : "Variant")
                             : kind == "asset" ? "Asset"
                                               : "Folder";
        TrashItem t = item("folder", std::move(id), std::move(code), std::move(detail), std::move(at));
        t.picture = std::move(picture);
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff);
}

// A run whose stamp equals that of a deleted scene or folder of the film is left out, since that
// entry stands for it. The code shown comes from the run's own scene, or from the folder of one of
// its pictures when the run has none.
Result<void> list_batches(const db::Connection& c, std::string_view p, const std::string& cutoff,
                          std::vector<TrashItem>& out) {
  return c.for_each(
      "SELECT r.id, r.hidden_at, (SELECT sc.code FROM scenes /*all*/ sc WHERE sc.id = COALESCE(r.scene_id, "
      "(SELECT i.scene_id FROM images i WHERE i.run_id = r.id AND i.scene_id IS NOT NULL LIMIT 1))), "
      "(SELECT COUNT(*) FROM images i WHERE i.run_id = r.id AND i.hidden_at = r.hidden_at), "
      "(SELECT COUNT(*) FROM videos v WHERE v.run_id = r.id AND v.hidden_at = r.hidden_at), "
      "COALESCE((SELECT i.thumb_path FROM images_here i WHERE i.run_id = r.id AND i.hidden_at = r.hidden_at ORDER BY "
      "i.idx LIMIT 1), (SELECT v.poster_path FROM videos_here v WHERE v.run_id = r.id LIMIT 1)) "
      "FROM runs r WHERE r.project_id = ?1 AND r.hidden_at > ?2 AND NOT EXISTS (SELECT 1 FROM scenes /*all*/ s "
      "WHERE s.project_id = r.project_id AND s.deleted_at = r.hidden_at)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto code, r.get<Text>(2));
        BOOST_OUTCOME_TRY(auto pictures, r.get<std::int64_t>(3));
        BOOST_OUTCOME_TRY(auto videos, r.get<std::int64_t>(4));
        BOOST_OUTCOME_TRY(auto picture, r.get<Text>(5));
        // A hidden run with no picture or video under its own stamp has nothing to show and gets
        // no entry.
        if (pictures == 0 && videos == 0) return success();
        // Videos take precedence in the wording. A run with 2 videos and 3 pictures in S01A reads
        // "2 videos from S01A" with an empty detail, and its pictures go unmentioned; with the
        // pictures alone it reads "3 images from S01A" with the detail "Batch". Only the chosen
        // branch is evaluated, so the id and stamp are moved once.
        TrashItem t = videos > 0
                          ? item("batch", std::move(id),
                                 (videos == 1 ? std::string("Video") : fmt::format("{} videos", videos)) + from(code),
                                 "", std::move(at))
                          : item("batch", std::move(id), plural(pictures, "image", "images") + from(code), "Batch",
                                 std::move(at));
        t.picture = std::move(picture);
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff);
}

}  // namespace

Result<void> list_more(const db::Connection& c, std::string_view p, const std::string& cutoff,
                       std::vector<TrashItem>& out) {
  // Groups pictures that were hidden apart from their run, one entry for each stamp and folder.
  // Hiding 3 pictures of S01A and 1 of S02A under one stamp gives two entries. Pictures carrying a
  // deleted folder's stamp are left to that folder's entry. Pictures of a run hidden as a batch
  // are left out too, but a run hidden by a folder's deletion doesn't keep out pictures that have
  // a different stamp.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT i.hidden_at, i.scene_id, (SELECT sc.code FROM scenes /*all*/ sc WHERE sc.id = i.scene_id), COUNT(*), "
      "MIN(i.thumb_path) FROM images_here i JOIN runs r ON r.id = i.run_id WHERE i.project_id = ?1 AND i.hidden_at > "
      "?2 AND (r.hidden_at IS NULL OR EXISTS (SELECT 1 FROM scenes /*all*/ s WHERE s.project_id = r.project_id AND "
      "s.deleted_at = r.hidden_at)) AND NOT EXISTS (SELECT 1 FROM scenes /*all*/ s WHERE s.project_id = i.project_id "
      "AND s.deleted_at = i.hidden_at) GROUP BY i.hidden_at, i.scene_id",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto scene, r.get<Text>(1));
        BOOST_OUTCOME_TRY(auto code, r.get<Text>(2));
        BOOST_OUTCOME_TRY(auto n, r.get<std::int64_t>(3));
        BOOST_OUTCOME_TRY(auto picture, r.get<Text>(4));
        // The stamp is copied, not moved, because the same call uses it twice and the order in
        // which arguments are evaluated is unspecified. For pictures without a folder the id ends
        // in "|".
        TrashItem t = item("images", at + "|" + scene.value_or(""), plural(n, "image", "images") + from(code), "", at);
        t.picture = std::move(picture);
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff));
  // Replies have no entry here, as only notes without a parent are selected. The left join keeps
  // notes that have no canvas, while notes on a deleted canvas are left out.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT n.id, n.text, n.deleted_at, c.id IS NOT NULL, (SELECT sc.code FROM scenes /*all*/ sc WHERE sc.id = "
      "c.scene_id) FROM notes /*all*/ n LEFT JOIN canvases /*all*/ c ON c.id = n.canvas_id WHERE n.project_id = ?1 "
      "AND n.deleted_at > ?2 AND n.parent_id IS NULL AND (c.id IS NULL OR c.deleted_at IS NULL)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto body, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(bool on_canvas, r.get<bool>(3));
        BOOST_OUTCOME_TRY(auto code, r.get<Text>(4));
        // A canvas whose scene gives no code counts as the film's own, hence "Note on Film"; a
        // note without a canvas is plain "Note".
        std::string detail = !on_canvas ? "Note" : code ? "Note on " + *code : "Note on Film";
        TrashItem t = item("note", std::move(id), trash::quoted(body), std::move(detail), std::move(at));
        t.note = true;
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff));
  // Unlike the notes above, replies are listed, except when the parent was deleted under the same
  // stamp and so stands for them. Notes on a hidden video are left out.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT n.id, n.text, n.deleted_at, v.seq FROM video_notes n JOIN videos v ON v.id = n.video_id WHERE "
      "v.project_id = ?1 AND v.hidden_at IS NULL AND n.deleted_at > ?2 AND NOT EXISTS (SELECT 1 FROM video_notes pn "
      "WHERE pn.id = n.parent_id AND pn.deleted_at = n.deleted_at)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto body, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto seq, r.get<std::int64_t>(3));
        TrashItem t =
            item("video_note", std::move(id), trash::quoted(body), fmt::format("Note on v{}", seq), std::move(at));
        t.note = true;
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff));
  // The thumbnail as project_files_here works it out (a recorded legacy path, or a relative
  // path that stays inside the film folder), which the live view can't give for marked rows.
  BOOST_OUTCOME_TRY(c.for_each(
      fmt::format("SELECT f.id, f.name, f.deleted_at, CASE WHEN lt.row_id IS NOT NULL THEN lt.path WHEN {} THEN "
                  "p.dir || '/' || f.rel_thumb_path ELSE NULL END FROM project_files /*all*/ f JOIN projects p ON "
                  "p.id = f.project_id LEFT JOIN legacy_paths lt ON lt.tbl = 'project_files' AND lt.row_id = f.id "
                  "AND lt.col = 'thumb_path' WHERE f.project_id = ?1 AND f.deleted_at > ?2 AND f.in_project = 1",
                  common::rules::rel_ok("f.rel_thumb_path")),
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto name, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(2));
        // Null when the file has neither a recorded path nor an accepted relative one; the entry
        // is then listed without a picture.
        BOOST_OUTCOME_TRY(auto picture, r.get<Text>(3));
        TrashItem t = item("file", std::move(id), std::move(name), "File", std::move(at));
        t.picture = std::move(picture);
        out.push_back(std::move(t));
        return success();
      },
      p, cutoff));
  // Only this person's chats.
  BOOST_OUTCOME_TRY(auto person, settings::current_user(c));
  // A deleted chat that holds no messages is not listed.
  return c.for_each(
      "SELECT c.id, c.title, c.deleted_at FROM conversations /*all*/ c WHERE c.project_id = ?1 AND c.deleted_at > ?2 "
      "AND c.user_id = ?3 AND EXISTS (SELECT 1 FROM messages /*all*/ m WHERE m.conversation_id = c.id)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto title, r.get<Text>(1));
        BOOST_OUTCOME_TRY(auto at, r.get<std::string>(2));
        // The title may be null as well as blank, and both read "Chat".
        std::string name = title && !text::trim(*title).empty() ? std::move(*title) : std::string("Chat");
        out.push_back(item("chat", std::move(id), std::move(name), "Chat", std::move(at)));
        return success();
      },
      p, cutoff, person);
}

// The queries compare this with the stored stamps as text, so it has to come from the same stamp
// format, whose text order must follow time.
std::string trash_cutoff() { return db::stamp(db::clock_now() - std::chrono::days(30)); }

// Leaves the code and picture absent and the note flag false, for the caller to set afterwards.
// The values are matched to the fields by position; since several neighbours are strings,
// reordering TrashItem would still compile and mix them up.
TrashItem item(std::string kind, std::string id, std::string name, std::string detail, std::string deleted_at) {
  return TrashItem{std::move(kind), std::move(id), std::move(name), std::move(detail),
                   std::nullopt,    std::nullopt,  false,           std::move(deleted_at)};
}

std::string plural(std::int64_t n, std::string_view singular, std::string_view plural_word) {
  return n == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}", n, plural_word);
}

std::string from(const std::optional<std::string>& code) { return code ? " from " + *code : std::string(); }

std::string quoted(std::string_view body) {
  const std::string joined = text::squeeze(body);
  std::string out = "“";
  std::size_t n = 0;
  std::size_t i = 0;
  // Steps by whole Unicode scalars, not bytes, so the cut can't split a UTF-8 sequence. Eighty
  // letters of two bytes each end at byte 160 and are kept whole.
  while (i < joined.size() && n < 80) {
    i += quorvella_base::unicode::scalar_at(joined, i).length;
    ++n;
  }
  out += joined.substr(0, i);
  // Bytes remain only when there was an 81st character, so a text of exactly 80 gets no ellipsis.
  if (i < joined.size()) out += "…";
  return out + "”";
}

Result<std::vector<TrashItem>> list_trash(const db::Conn& c, std::string_view project_id) {
  auto r = c.read();
  // Taken once, so the four queries share one border even if time passes between them.
  const std::string cutoff = trash_cutoff();
  std::vector<TrashItem> out;
  BOOST_OUTCOME_TRY(list_scenes(*r, project_id, cutoff, out));
  BOOST_OUTCOME_TRY(list_folders(*r, project_id, cutoff, out));
  BOOST_OUTCOME_TRY(list_batches(*r, project_id, cutoff, out));
  BOOST_OUTCOME_TRY(list_more(*r, project_id, cutoff, out));
  // A plain sort could shuffle entries with equal stamps, which are common when one action marks
  // several rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrashItem& a, const TrashItem& b) { return a.deleted_at > b.deleted_at; });
  return out;
}

Result<std::vector<TrashItem>> project_trash(const db::Conn& c) {
  auto r = c.read();
  std::vector<TrashItem> out;
  // Lists films whose role is empty or 'owner'. The scene count covers only scenes not deleted
  // themselves, so a film with 12 scenes, 2 of them deleted earlier, reads "Project · 10 scenes".
  // The thumbnail is a visible picture, liked ones first and the newest among those. The database
  // does the ordering, so no sort follows.
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT p.id, p.name, p.deleted_at, (SELECT COUNT(*) FROM scenes s WHERE s.project_id = p.id AND s.kind = "
      "'scene' AND s.deleted_at IS NULL), (SELECT i.thumb_path FROM images_here i WHERE i.project_id = p.id AND "
      "i.hidden_at IS NULL ORDER BY i.liked DESC, i.created_at DESC LIMIT 1) FROM projects p WHERE p.deleted_at > ?1 "
      "AND (p.role IS NULL OR p.role = 'owner') ORDER BY p.deleted_at DESC",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto name, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto at, row.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto scenes, row.get<std::int64_t>(3));
        BOOST_OUTCOME_TRY(auto picture, row.get<Text>(4));
        TrashItem t = item("project", std::move(id), std::move(name), "Project · " + plural(scenes, "scene", "scenes"),
                           std::move(at));
        t.picture = std::move(picture);
        out.push_back(std::move(t));
        return success();
      },
      trash_cutoff()));
  return out;
}

}  // namespace quorvella_core::repo::trash
