/*
 * Records versions of the Brief, saves and undoes it, lists its history and slips older texts
 * beneath the current one. A save runs under `BRIEF` in a fixed order: check rights, follow the
 * file, write the file, then record the version and the agreed hash in one unit of work, putting
 * the file back if that fails. Undo is itself a save of an earlier text, so it takes the same
 * path. Functions that take `BRIEF` hand over to ones that expect it held, which is how saving and
 * undoing can share their steps.
 */
#include "core/context/versions.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/authors/authors.hpp"
#include "core/bring/keep.hpp"
#include "core/context/follow.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/rights.hpp"
#include "core/sharing/sharing.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::context {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;
namespace unicode = quorvella_base::unicode;

namespace {

// The null test matters: for a version without a note, GLOB alone gives NULL, NOT NULL is still
// NULL, and the row would drop out. As written, a null note and "Undo" stay visible, and "Frame
// 16:9" is hidden.
constexpr std::string_view visible = "project_id = ?1 AND NOT (note IS NOT NULL AND note GLOB 'Frame [0-9]*:[0-9]*')";

// OFFSET 1 skips the newest visible version, so a film with a single one gives no row.
const std::string undo_sql =
    fmt::format("SELECT text FROM brief_versions WHERE {} ORDER BY seq DESC, id DESC LIMIT 1 OFFSET 1", visible);

// SQLite's length() on text counts characters, not bytes, and the texts themselves aren't loaded
// for the list.
const std::string history_sql = fmt::format(
    "SELECT id, author, note, created_at, length(text), author_id FROM brief_versions WHERE {} "
    "ORDER BY seq DESC, id DESC LIMIT 50",
    visible);

std::int64_t order_hint() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(db::clock_now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, which leaves the numbering to the highest seq plus one.
  return ms > 0 ? ms : 0;
}

// The newest version with what `keep_beneath` copies of it.
struct Newest {
  std::string text;
  std::string author;
  std::optional<std::string> note;
  std::string created_at;
  std::optional<std::string> author_id;
};

// Takes the connection itself so that `keep_beneath` can read inside its unit of work. Hidden
// versions count here, and the id settles equal seq values.
Result<std::optional<Newest>> newest(const db::Connection& w, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto row, reads::one(w,
                                         "SELECT text, author, note, created_at, author_id FROM brief_versions "
                                         "WHERE project_id = ?1 ORDER BY seq DESC, id DESC LIMIT 1",
                                         reads::columns<std::string, std::string, std::optional<std::string>,
                                                        std::string, std::optional<std::string>>,
                                         project_id));
  if (!row) return std::optional<Newest>{};
  auto& [text, author, note, created_at, author_id] = *row;
  return std::optional<Newest>(
      Newest{std::move(text), std::move(author), std::move(note), std::move(created_at), std::move(author_id)});
}

}  // namespace

json::value to_json(const BriefVersion& v) {
  json::object out;
  out.emplace("id", v.id);
  out.emplace("author", v.author);
  out.emplace("note", v.note ? json::value(*v.note) : json::value(nullptr));
  out.emplace("created_at", v.created_at);
  out.emplace("chars", v.chars);
  return out;
}

Result<std::string> record_version(const db::Conn& c, std::string_view project_id, std::string_view text,
                                   std::string_view author, const std::optional<std::string>& author_id,
                                   const std::optional<std::string>& note) {
  std::string id = repo::new_id("brv");
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  const std::int64_t hint = role ? order_hint() : 0;
  // The number is the larger of the hint and the highest seq plus one. Hint 0 over versions 1 and
  // 2 gives 3; a hint of 5000 over a top of 5200, from a clock that runs behind, gives 5201, so
  // the new row still lands on top. COALESCE makes the first version 1, since the highest seq of
  // no rows is NULL. Choosing the number inside the INSERT leaves no gap in which another writer
  // could take it.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "INSERT INTO brief_versions (id, seq, project_id, text, author, note, created_at, author_id) "
      "VALUES (?1, MAX(?7, (SELECT COALESCE(MAX(seq), 0) + 1 FROM brief_versions WHERE project_id = ?2)), "
      "?2, ?3, ?4, ?5, ?6, ?8)",
      id, project_id, text, author, note, db::now(), hint, author_id));
  return id;
}

Result<std::optional<std::string>> newest_text(const db::Conn& c, std::string_view project_id) {
  return c.read()->query_optional<std::string>(
      "SELECT text FROM brief_versions WHERE project_id = ?1 ORDER BY seq DESC, id DESC LIMIT 1", project_id);
}

Result<bool> newest_is(const db::Conn& c, std::string_view project_id, const ContextFile& file) {
  BOOST_OUTCOME_TRY(auto text, newest_text(c, project_id));
  return file.exists && text && file.hash == store::hash(*text);
}

namespace {

// `save_brief_version` for a caller holding `BRIEF`.
Result<std::pair<ContextFile, std::string>> save_held(const db::Conn& c, std::string_view project_id,
                                                      std::string_view text, std::string_view author,
                                                      const std::optional<std::string>& note,
                                                      const std::optional<std::string>& loaded_hash) {
  // Both rights are checked before anything is followed or written, so a refusal here leaves file
  // and versions untouched.
  BOOST_OUTCOME_TRY(sharing::may_edit(c, project_id));
  BOOST_OUTCOME_TRY(bool development, has_development(c, project_id));
  if (!development) return Error::rejected("Only people with Development access change the Brief");
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  if (role) {
    // Turns an outside edit into a version before this save writes over the file. It may also
    // write the file, so the path is read only after it.
    BOOST_OUTCOME_TRY(follow_locked(c, project_id));
  }

  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
  const fs::path path = film.context_path;
  BOOST_OUTCOME_TRY(auto file, read(c, path));

  // Counted after following, which may already have recorded the file's text as the first version;
  // a "before" row would then repeat it.
  BOOST_OUTCOME_TRY(auto count, c.read()->query_value<std::int64_t>(
                                    "SELECT COUNT(*) FROM brief_versions WHERE project_id = ?1", project_id));
  // The text found before the first save stays in the history.
  if (count == 0 && file.exists && !unicode::trim(file.text).empty()) {
    BOOST_OUTCOME_TRY(record_version(c, project_id, file.text, "before", std::nullopt, std::nullopt));
  }

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return quorvella_base::IoError::from_errno(ec.value(), "couldn't create " + path.parent_path().string());

  // Without a loaded hash the check is only against the file as just read, which is what Undo asks
  // for.
  std::optional<std::string> expected = loaded_hash ? loaded_hash : file.hash;
  // The editor's hash may be old while the file only moved through recorded versions: nothing
  // typed elsewhere is lost by writing over it.
  if (author == "you" && expected != file.hash) {
    BOOST_OUTCOME_TRY(bool newest, newest_is(c, project_id, file));
    if (newest) expected = file.hash;
  }
  std::string stored_author(author);
  std::optional<std::string> author_id;
  // In a film with a role the row carries the display name instead of "you", which would mean
  // someone else to another reader. `brief_history` turns it back into "you" for its owner.
  if (author == "you") {
    if (role) {
      BOOST_OUTCOME_TRY(stored_author, display_name(c));
    }
    BOOST_OUTCOME_TRY(author_id, me(c));
  }

  // The bytes as they are, so a failed record puts back the file itself, not its decoded text.
  std::optional<std::vector<std::byte>> before;
  if (file.exists) {
    BOOST_OUTCOME_TRY(before, store::read_file(path));
  }
  BOOST_OUTCOME_TRY(write_checked(c, path, text, expected, !role));
  auto recorded = c.atomic([&](db::Tx& tx) -> Result<std::string> {
    // Works on `tx`, not `c`: version and hash then stand or fall together, and a `Db` refuses its
    // writer to the thread that already holds it.
    BOOST_OUTCOME_TRY(auto id, record_version(tx, project_id, text, stored_author, author_id, note));
    if (role) {
      BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, "brief_file:" + film.id, store::hash(text)));
    }
    return id;
  });
  if (!recorded) {
    // A version that wasn't recorded leaves the file as it was.
    const auto put_back = before ? store::write_atomic(path, std::span<const std::byte>(*before)) : bring::keep::remove_file(path);
    if (!put_back) spdlog::warn("brief: couldn't put {} back as it was: {}", path.string(), put_back.error());
    return std::move(recorded).error();
  }
  std::string id = std::move(recorded).value();
  // An error from this read comes after file and version are written, and nothing here takes them
  // back.
  BOOST_OUTCOME_TRY(auto now, read_for(c, project_id, path));
  return std::make_pair(std::move(now), std::move(id));
}

}  // namespace

Result<std::pair<ContextFile, std::string>> save_brief_version(const db::Conn& c, std::string_view project_id,
                                                                std::string_view text, std::string_view author,
                                                                const std::optional<std::string>& note,
                                                                const std::optional<std::string>& loaded_hash) {
  // Held until the return, so the following, the hash check, the write and the reading back see no
  // other save in between.
  auto held = BRIEF.locked();
  return save_held(c, project_id, text, author, note, loaded_hash);
}

Result<ContextFile> save_brief(const db::Conn& c, std::string_view project_id, std::string_view text,
                               std::string_view author, const std::optional<std::string>& note,
                               const std::optional<std::string>& loaded_hash) {
  BOOST_OUTCOME_TRY(auto saved, save_brief_version(c, project_id, text, author, note, loaded_hash));
  return std::move(saved.first);
}

Result<ContextFile> undo_brief(const db::Conn& c, std::string_view project_id) {
  auto held = BRIEF.locked();
  return undo_brief_locked(c, project_id);
}

// Undo adds a version instead of removing one. With A then B, it saves A again, giving A, B, A; a
// second Undo then finds B as the second newest and brings it back.
Result<ContextFile> undo_brief_locked(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto older, c.read()->query_optional<std::string>(undo_sql, project_id));
  if (!older) return Error::rejected("Nothing to undo");
  BOOST_OUTCOME_TRY(auto saved, save_held(c, project_id, *older, "you", std::string("Undo"), std::nullopt));
  return std::move(saved.first);
}

Result<std::vector<BriefVersion>> brief_history(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  std::optional<std::string> name;
  if (role) {
    BOOST_OUTCOME_TRY(name, display_name(c));
  }
  BOOST_OUTCOME_TRY(auto signed_in, authors::signer(*c.read()));
  return reads::all(
      *c.read(), history_sql,
      [&](const db::Row& row) -> Result<BriefVersion> {
        BOOST_OUTCOME_TRY(auto cols, (reads::columns<std::string, std::string, std::optional<std::string>, std::string,
                                                     std::int64_t, std::optional<std::string>>(row)));
        auto& [id, author, note, created_at, chars, author_id] = cols;
        // The id decides when the row has one, so two people with the same display name aren't
        // mixed up. Only rows without an id fall back to comparing names, and without a role there
        // is no name to compare.
        const bool mine = author_id ? author_id == signed_in : name && author == *name;
        return BriefVersion{std::move(id), mine ? std::string("you") : std::move(author), std::move(note),
                            std::move(created_at), chars};
      },
      project_id);
}

Result<void> keep_beneath(const db::Conn& c, std::string_view project_id, std::string_view text,
                          std::string_view author, const std::optional<std::string>& note) {
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  auto held = BRIEF.locked();
  // After this, an edit made outside is normally a version of its own, so the copy below can carry
  // its author.
  if (role) {
    BOOST_OUTCOME_TRY(follow_locked(c, project_id));
  }
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
  BOOST_OUTCOME_TRY(auto file, read(c, film.context_path));
  // An unread location is no empty Brief: recording "" on top would later be written over the
  // file when the drive comes back.
  if (!file.available) return success();
  if (unicode::trim(file.text) == unicode::trim(text)) return success();
  // Both rows or neither, so the kept text never ends up on top.
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    // Read before the next insert, which would itself become the newest version.
    BOOST_OUTCOME_TRY(auto top, newest(tx.connection(), project_id));
    BOOST_OUTCOME_TRY(record_version(tx, project_id, text, author, std::nullopt, note));
    if (top && top->text == file.text) {
      // With X on top and Y to keep, the rows become X, Y, X. The copy takes over author, note and
      // time, so the history doesn't show it as a new change, and a hidden version stays hidden
      // through its note.
      BOOST_OUTCOME_TRY(auto again, record_version(tx, project_id, file.text, top->author, top->author_id, top->note));
      BOOST_OUTCOME_TRY(
          tx.connection().execute("UPDATE brief_versions SET created_at = ?2 WHERE id = ?1", again, top->created_at));
      return success();
    }
    // The file's text isn't the newest version, so there is no row to take an author or a time
    // from.
    BOOST_OUTCOME_TRY(record_version(tx, project_id, file.text, "you", std::nullopt, std::nullopt));
    return success();
  });
}

}  // namespace quorvella_core::context
