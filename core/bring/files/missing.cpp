/*
 * Compares the media a film's rows name with the files on disk, records the hashes that have none
 * and counts the files still waiting to be saved. Both counting functions gather their rows inside
 * a block that ends the read before anything is written, then hand their gaps to the one function
 * that writes. That function works in short units of work and recounts at the end.
 */
#include "core/bring/files/missing.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/db/tx.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::bring::files {

namespace {

// The most inserts in one unit of work: 2500 hashes make three units of 1000, 1000 and 500.
constexpr std::size_t missing_chunk = 1000;
// Slept after each unit, with no transaction of this loop open, so other writers can get in
// between.
constexpr auto chunk_pause = std::chrono::milliseconds(1);

// Links are followed, so a link to a regular file counts; a folder, a dangling link or a failing
// stat doesn't.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The units commit one by one, so an error leaves the earlier ones recorded. With no hashes
// nothing is inserted, but the film's count is still refreshed.
Result<void> list_missing(const db::Conn& c, std::string_view project_id, std::span<const std::string> hashes) {
  for (std::size_t start = 0; start < hashes.size(); start += missing_chunk) {
    const auto chunk = hashes.subspan(start, std::min(missing_chunk, hashes.size() - start));
    BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) -> Result<void> {
      for (const std::string& h : chunk) {
        BOOST_OUTCOME_TRY(tx.connection().execute(
            "INSERT OR IGNORE INTO bring_missing (project_id, hash) VALUES (?1, ?2)", project_id, h));
      }
      return success();
    }));
    std::this_thread::sleep_for(chunk_pause);
  }
  // Counted from the table instead of added up from this call, so hashes recorded earlier are
  // included and repeats don't inflate it.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "UPDATE bring_ins SET missing = (SELECT count(*) FROM bring_missing WHERE project_id = ?1) WHERE project_id = ?1",
      project_id));
  return success();
}

Result<std::int64_t> missing(const db::Conn& c, std::string_view project_id) {
  std::vector<std::string> gaps;
  {
    auto r = c.read();
    // Several rows can share a hash; max passes over NULL, so the path is NULL when none of them
    // has one.
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT h, max(path) FROM (SELECT i.hash AS h, i.path AS path FROM images_here i WHERE i.project_id = ?1 AND "
        "i.hash <> ''\n"
        "UNION ALL SELECT u.sha256, u.path FROM uploads_here u WHERE u.project_id = ?1 AND u.sha256 <> ''\n"
        "UNION ALL SELECT v.hash, v.path FROM videos_here v WHERE v.project_id = ?1 AND v.hash <> '') GROUP BY h",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(auto h, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(auto path, row.get<std::optional<std::string>>(1));
          if (!path || !regular_file(*path)) gaps.push_back(std::move(h));
          return success();
        },
        project_id));
  }
  BOOST_OUTCOME_TRY(list_missing(c, project_id, gaps));
  // A new read, begun after the writes, so the count includes the hashes just recorded.
  auto r = c.read();
  return r->query_value<std::int64_t>("SELECT count(*) FROM bring_missing WHERE project_id = ?1", project_id);
}

// Adds up three groups that don't overlap: registered files not yet saved, media on disk without a
// registered original, and project files on disk without a registration. With 2, 1 and 1 of them
// the answer is 4. Although it answers a count, it also writes when it finds gaps.
Result<std::int64_t> pending(const db::Conn& c, std::string_view project_id) {
  struct Media {
    std::string hash;
    std::optional<std::string> path;
    bool scanned = false;
  };
  std::optional<std::string> dir;
  std::int64_t unsaved = 0;
  std::vector<Media> media;
  std::vector<std::string> rels;
  {
    auto r = c.read();
    BOOST_OUTCOME_TRY(dir,
                      r->query_value<std::optional<std::string>>("SELECT dir FROM projects WHERE id = ?1", project_id));
    BOOST_OUTCOME_TRY(unsaved, r->query_value<std::int64_t>(
                                   "SELECT count(*) FROM media_files WHERE project_id = ?1 AND kind IN ('original', "
                                   "'file') AND here = 1 AND saved_at IS NULL",
                                   project_id));
    // Keeps hashes made of lower-case hex digits alone: "3fa0" passes, "3FA0" doesn't. Hashes
    // already recorded as missing are left out, so a gap is handed on once and not found again by
    // the next call.
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT h, max(path), EXISTS (SELECT 1 FROM media_scanned s WHERE s.project_id = ?1 AND s.hash = h) FROM (\n"
        "SELECT hash AS h, path FROM images_here WHERE project_id = ?1 UNION ALL SELECT sha256, path FROM "
        "uploads_here WHERE project_id = ?1\n"
        "UNION ALL SELECT hash, path FROM videos_here WHERE project_id = ?1)\n"
        "WHERE h <> '' AND NOT h GLOB '*[^0-9a-f]*' AND h NOT IN (SELECT hash FROM bring_missing WHERE project_id = "
        "?1)\n"
        "AND NOT EXISTS (SELECT 1 FROM media_files m WHERE m.project_id = ?1 AND m.hash = h AND m.kind = 'original') "
        "GROUP BY h",
        [&](const db::Row& row) -> Result<void> {
          Media m;
          BOOST_OUTCOME_TRY(m.hash, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(m.path, row.get<std::optional<std::string>>(1));
          BOOST_OUTCOME_TRY(m.scanned, row.get<bool>(2));
          media.push_back(std::move(m));
          return success();
        },
        project_id));
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT r FROM (SELECT rel_path AS r FROM live_project_files WHERE project_id = ?1 UNION ALL SELECT "
        "rel_text_path FROM live_project_files WHERE project_id = ?1\n"
        "UNION ALL SELECT rel_thumb_path FROM live_project_files WHERE project_id = ?1)\n"
        "WHERE COALESCE(r, '') <> '' AND r NOT IN (SELECT rel FROM media_files WHERE project_id = ?1)",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(auto rel, row.get<std::string>(0));
          rels.push_back(std::move(rel));
          return success();
        },
        project_id));
  }
  std::int64_t waiting = unsaved;
  std::vector<std::string> gaps;
  for (Media& m : media) {
    // A scanned hash that reaches this point still has no registered original, so it becomes a gap
    // even when a file is at its path; waiting for it would hold the count above zero.
    if (m.path && !m.scanned && regular_file(*m.path)) {
      ++waiting;
    } else {
      gaps.push_back(std::move(m.hash));
    }
  }
  for (const std::string& rel : rels) {
    // A film without a folder has nowhere to look, so none of these count. A project file not on
    // disk is passed over without being recorded.
    if (dir && quorvella_schema::valid_rel(rel) && regular_file((std::filesystem::path(*dir) / rel).string())) {
      ++waiting;
    }
  }
  if (!gaps.empty()) {
    BOOST_OUTCOME_TRY(list_missing(c, project_id, gaps));
  }
  return waiting;
}

}  // namespace quorvella_core::bring::files
