/*
 * Opens a database in a temporary folder and seeds it with rows written straight as SQL, so a test
 * can start from states that the program's own functions would refuse or take many steps to reach.
 * A film comes first, then folders, runs, and pictures or videos, each helper returning the id
 * that the next one takes. All new ids draw on one counter, so a number is never shared between
 * two tables within a test. Values are pasted between single quotes unescaped, so arguments must
 * not contain a quote. Readers go through the same connection as the writes and see them at once.
 */
#include "tests/core/repo/fixture.hpp"

#include <fmt/format.h>

#include "core/db/tx.hpp"
#include "core/open/open.hpp"
#include "core/repo/runs.hpp"
#include "tests/support/command.hpp"
#include "tests/support/migrate_to.hpp"

namespace quorvella_test {

namespace db = quorvella_core::db;

// Only a rejection has its sentence read through `text()`. Other errors give their full text, so a
// test expecting a sentence fails with the real cause in its output.
std::string refusal(const quorvella_core::Error& e) {
  return e.is(quorvella_core::Error::Kind::Rejected) ? *e.text() : e.to_string();
}

// Zero padding to nine digits makes text order match number order: 2 ends in 000000002Z and sorts
// before 10, which ends in 000000010Z. This holds for n from 0 to 999999999.
std::string at(int n) { return fmt::format("2024-01-01T00:00:00.{:09}Z", n); }

// A failed open throws, because GoogleTest's ASSERT macros can't be used in a constructor. `dir`
// is declared before `db_`, so the folder exists before the database opens and is removed after it
// closes.
Repo::Repo() {
  auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
  if (!opened) throw std::runtime_error(opened.error().to_string());
  db_.emplace(std::move(opened).value());
}

void Repo::sql(const std::string& text) const { exec(*db().conn(), text); }

std::string Repo::q(const std::string& text) const { return rows(*db().conn(), text); }

// The first film of a test is prj_1 and its folders are scn_2 to scn_6. The directory and context
// path are only recorded in the row; nothing is created on disk here.
Film Repo::film(const std::string& name, const std::string& created_at) {
  Film f;
  f.id = fmt::format("prj_{}", ++next_);
  const std::string folder = (dir / f.id).string();
  sql(
      fmt::format("INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
                  "VALUES ('{0}', '{1}', '{0}', '{2}', '{2}/context.md', '{3}')",
                  f.id, name, folder, created_at));
  // The local string `folder` hides the method of that name, so these calls need `this->`.
  f.s01 = this->folder(f.id, "scene", "S01");
  f.characters = this->folder(f.id, "character", "Characters", std::nullopt, 1);
  f.locations = this->folder(f.id, "location", "Locations", std::nullopt, 2);
  f.props = this->folder(f.id, "prop", "Props", std::nullopt, 3);
  f.looks = this->folder(f.id, "look", "Looks", std::nullopt, 4);
  return f;
}

// Nothing is checked here: kind, parent and position are stored as given, so a test can build any
// tree. The parent carries its own quotes, because a missing one must be a bare NULL and not the
// text 'NULL'.
std::string Repo::folder(const std::string& project, const std::string& kind, const std::string& code,
                         const std::optional<std::string>& parent, std::int64_t position,
                         const std::string& created_at) {
  const std::string id = fmt::format("scn_{}", ++next_);
  sql(
      fmt::format("INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position, parent_id) "
                  "VALUES ('{}', '{}', '{}', '{}', '{}', '{}', {}, {})",
                  id, project, code, created_at, created_at, kind, position, parent ? "'" + *parent + "'" : "NULL"));
  return id;
}

// The run gets no pictures, and its status is whatever the test passes. The doubled braces in the
// settings are fmt's escape for single ones, so the stored JSON is one plain object.
std::string Repo::run(const std::string& project, const std::optional<std::string>& scene, const std::string& status,
                      const std::string& created_at) {
  const std::string id = fmt::format("run_{}", ++next_);
  sql(
      fmt::format("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                  "updated_at, scene_id) VALUES ('{}', '{}', 'm', '', "
                  "'{{\"prompt\":\"\",\"model_id\":\"m\",\"aspect\":\"16:9\",\"count\":1,\"references\":[]}}', "
                  "'{}', 'user', '{}', '{}', {})",
                  id, project, status, created_at, created_at, scene ? "'" + *scene + "'" : "NULL"));
  return id;
}

// The counter value also serves as the index and, as 64 hex digits, as the hash, so two seeded
// pictures never collide on either. With n = 10 the id is img_10 and the hash ends in 0a. The
// index therefore doesn't start at 0 within a run. The scene is independent of the run's, which is
// how a picture gets filed away from where it was made.
std::string Repo::image(const std::string& project, const std::string& run, const std::optional<std::string>& scene,
                        const std::string& created_at) {
  const int n = ++next_;
  const std::string id = fmt::format("img_{}", n);
  sql(
      fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, ext) "
                  "VALUES ('{}', '{}', '{}', {}, 64, 48, '{:064x}', '{}', {}, 'png')",
                  id, run, project, n, n, created_at, scene ? "'" + *scene + "'" : "NULL"));
  return id;
}

// Lasts 1000 ms at 24/1 frames per second, so it has 24 frames. The sequence number and hash come
// from the counter, as for pictures.
std::string Repo::video(const std::string& project, const std::string& run, const std::optional<std::string>& scene) {
  const int n = ++next_;
  const std::string id = fmt::format("vid_{}", n);
  sql(fmt::format(
      "INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, "
      "bytes, hash, created_at) VALUES ('{}', '{}', '{}', {}, {}, 64, 48, 1000, 24, 1, 10, '{:064x}', '{}')",
      id, run, project, scene ? "'" + *scene + "'" : "NULL", n, n, at(1)));
  return id;
}

// Sets the link only; whether the picture is filed in that folder is up to the caller.
void Repo::lock(const std::string& folder, const std::string& image) const {
  sql(fmt::format("UPDATE scenes SET locked_image_id = '{}' WHERE id = '{}'", image, folder));
}

// Throws instead of returning an error, so callers can use the record directly.
quorvella_core::models::Run Repo::run_record(const std::string& id) const {
  auto r = quorvella_core::repo::runs::get_run(db(), id);
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Works for any table with a `hidden_at` column and replaces a stamp that is already there.
void Repo::hide(const std::string& table, const std::string& id, const std::string& stamp) const {
  sql(fmt::format("UPDATE {} SET hidden_at = '{}' WHERE id = '{}'", table, stamp, id));
}

// COALESCE acts on a row that exists, so an id with no row doesn't read as "visible".
std::string Repo::hidden(const std::string& table, const std::string& id) const {
  return q(fmt::format("SELECT COALESCE(hidden_at, 'visible') FROM {} WHERE id = '{}'", table, id));
}

// Marks this one row. Child folders, runs and pictures keep their state, unlike after a real
// delete.
void Repo::mark_deleted(const std::string& folder, const std::string& stamp) const {
  sql(fmt::format("UPDATE scenes SET deleted_at = '{}' WHERE id = '{}'", stamp, folder));
}

std::string Repo::deleted_at(const std::string& folder) const {
  return q(fmt::format("SELECT COALESCE(deleted_at, 'live') FROM scenes WHERE id = '{}'", folder));
}

// The first call for a film inserts the draft at revision 1. A later call hits the conflict on
// film and user and replaces only the prompt and references, so this statement leaves the revision
// at 1.
void Repo::draft(const std::string& project, const std::string& prompt, const std::string& refs) const {
  sql(fmt::format(
      "INSERT INTO generator_state (project_id, revision, prompt, model_id, reference_ids_json, updated_at, "
      "user_id) VALUES ('{0}', 1, '{1}', 'm', '{2}', 'x', 'local') ON CONFLICT(project_id, user_id) DO "
      "UPDATE SET prompt = excluded.prompt, reference_ids_json = excluded.reference_ids_json",
      project, prompt, refs));
}

std::string Repo::prompt_of(const std::string& project) const {
  return q(fmt::format("SELECT prompt FROM generator_state WHERE project_id = '{}' AND user_id = 'local'", project));
}

std::string Repo::refs_of(const std::string& project) const {
  return q(fmt::format("SELECT reference_ids_json FROM generator_state WHERE project_id = '{}' AND user_id = 'local'",
                       project));
}

// The path comes from the database, so the picture's row must exist first. Its parent folders may
// not exist yet and are made before the file is written.
void Repo::put_file(const std::string& image) const {
  const std::filesystem::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", image));
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "picture");
}

// Without a scene the column is NULL, which makes it the canvas of the film itself.
std::string Repo::canvas(const std::string& project, const std::optional<std::string>& scene) {
  const std::string id = fmt::format("cnv_{}", ++next_);
  sql(
      fmt::format("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('{}', '{}', {}, "
                  "'{}', '{}')",
                  id, project, scene ? "'" + *scene + "'" : "NULL", at(1), at(1)));
  return id;
}

std::string Repo::card(const std::string& canvas, const std::string& image, double z) {
  const std::string id = fmt::format("node_{}", ++next_);
  sql(
      fmt::format("INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, z, created_at, updated_at) "
                  "VALUES ('{}', '{}', 'card', '{}', {}, '{}', '{}')",
                  id, canvas, image, z, at(1), at(1)));
  return id;
}

// The note's text contains its own id, for example "note vnote_9", so notes can be told apart by
// text.
std::string Repo::video_note(const std::string& video, const std::optional<std::string>& mark, std::int64_t frame,
                             const std::optional<std::string>& parent, const std::string& author,
                             const std::string& author_id, const std::string& created_at) {
  const std::string id = fmt::format("vnote_{}", ++next_);
  // Missing and empty both become NULL. This lets the plain string `author_id`, empty by default,
  // pass through the same helper as the optional mark and parent.
  auto text = [](const std::optional<std::string>& v) { return v && !v->empty() ? "'" + *v + "'" : "NULL"; };
  sql(
      fmt::format("INSERT INTO video_notes (id, video_id, mark_id, frame, parent_id, text, author, author_id, "
                  "created_at, updated_at) VALUES ('{}', '{}', {}, {}, {}, 'note {}', '{}', {}, '{}', '{}')",
                  id, video, text(mark), frame, text(parent), id, author, text(author_id), created_at, created_at));
  return id;
}

// The frames are stored as given, with no check against the video's length or each other.
std::string Repo::video_mark(const std::string& video, std::int64_t in, std::int64_t out,
                             const std::string& created_at) {
  const std::string id = fmt::format("mark_{}", ++next_);
  sql(
      fmt::format("INSERT INTO video_marks (id, video_id, in_frame, out_frame, author, created_at, updated_at) "
                  "VALUES ('{}', '{}', {}, {}, 'Ada', '{}', '{}')",
                  id, video, in, out, created_at, created_at));
  return id;
}

// `f` is declared before `v`, so the film exists when the video is made in it. The base class
// `Records` is built before both, so these rows are already written as the person using this
// computer.
VideoRecords::VideoRecords() : f(film()), v(video(f.id, run(f.id, f.s01), f.s01)) {
  // Replaces the helper's 24 frames: 4000 ms at 25/1 frames per second gives 4 × 25 = 100, so
  // frame numbers run from 0 to 99.
  sql(fmt::format("UPDATE videos SET duration_ms = 4000, fps_num = 25, fps_den = 1 WHERE id = '{}'", v));
}

}  // namespace quorvella_test
