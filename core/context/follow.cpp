/*
 * Brings a film's Brief file and its newest recorded version into line, and builds from the file
 * the context text for an assistant turn. `follow` checks the role and takes `BRIEF`;
 * `follow_locked` does the work for callers that already hold it. The stored hash decides the
 * direction: a file that still matches it is given the newest version, and a file that has moved
 * away from it is recorded as one. `for_turn` follows first, so the text it hashes, compares and
 * caches already reflects versions that arrived.
 */
#include "core/context/follow.hpp"

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"
#include "core/db/db.hpp"
#include "core/files/documents.hpp"
#include "core/reads/read.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::context {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;
namespace unicode = quorvella_base::unicode;

namespace {

constexpr std::string_view unavailable_notice = "The Brief is unavailable; using the last loaded version";

// The file's bytes; none when there is no file.
Result<std::optional<std::string>> file_bytes(const fs::path& path) {
  auto bytes = store::read_file(path);
  if (!bytes) {
    const quorvella_base::IoError* io = bytes.error().io();
    // Only ENOENT counts as no file. Any other error, such as a refused permission, is passed on,
    // because `follow_locked` would otherwise take the file for missing and write over it.
    if (io != nullptr && io->os_code == ENOENT) return std::optional<std::string>{};
    return std::move(bytes).error();
  }
  const auto& b = bytes.value();
  return std::optional<std::string>(std::string(quorvella_base::text_of(b)));
}

// The cached context: a JSON array of the version and the text; none when it doesn't parse.
std::optional<turn::Last> cached(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto parsed = json::parse_strict(*stored);
  if (!parsed || !parsed.value().is_array()) return std::nullopt;
  const json::array& a = parsed.value().as_array();
  // The shape `for_turn` stores, such as [3,"text"]. Anything else gives no last context instead
  // of an error, so a turn without the file still gets its notice.
  if (a.size() != 2 || !a[0].is_int64() || !a[1].is_string()) return std::nullopt;
  return turn::Last{a[0].as_int64(), std::string(a[1].as_string())};
}

std::string context_text(std::string_view brief, const std::vector<files::ProjectFile>& documents) {
  std::string out(unicode::trim(brief));
  if (documents.empty()) return out;
  // An empty Brief with documents still gives a text that isn't blank, because of this heading, so
  // `for_turn` goes on to hand it out.
  out += "\n\n## Project files (read with read_file)\n";
  for (const auto& d : documents) {
    out += fmt::format("- {} ({}", d.name, d.kind);
    if (d.pages) out += fmt::format(", {} pages", *d.pages);
    out += fmt::format(") file_id {}\n", d.id);
  }
  return out;
}

}  // namespace

Result<bool> follow(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  if (!role) return false;
  auto held = BRIEF.locked();
  return follow_locked(c, project_id);
}

Result<bool> follow_locked(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
  const fs::path path = film.context_path;
  std::error_code ec;
  if (path.parent_path().empty() || !fs::is_directory(path.parent_path(), ec)) return false;
  BOOST_OUTCOME_TRY(auto file, file_bytes(path));
  BOOST_OUTCOME_TRY(auto newest, newest_text(c, project_id));
  const std::string agreed_key = "brief_file:" + film.id;
  BOOST_OUTCOME_TRY(auto agreed, repo::settings::setting(c, agreed_key));

  auto write_newest = [&]() -> Result<bool> {
    if (!newest) return false;
    // File first, hash second: if storing the hash fails, the next run finds file and version
    // equal and only puts the hash right.
    BOOST_OUTCOME_TRY(store::write_atomic(path, quorvella_base::bytes_of(*newest)));
    BOOST_OUTCOME_TRY(repo::settings::set_setting(c, agreed_key, store::hash(*newest)));
    return true;
  };
  if (!file) return write_newest();

  const std::string file_hash = store::hash(*file);
  if (newest && *newest == *file) {
    if (agreed != file_hash) {
      BOOST_OUTCOME_TRY(repo::settings::set_setting(c, agreed_key, file_hash));
    }
    return false;
  }
  // Say the versions are A, then B, and the agreed hash is that of A. A file still holding A is
  // merely behind and is given B. A file holding C was edited and wins: C is recorded on top of B,
  // and B stays among the versions.
  bool file_wins;
  if (agreed) {
    // Moved away from the agreement: edited outside the program.
    file_wins = *agreed != file_hash;
  } else if (unicode::trim(*file).empty()) {
    // A blank file without an agreement is filled from the newest version. Once there is an
    // agreement, the branch above lets an emptied file win like any other edit.
    file_wins = false;
  } else {
    // With no agreement yet, a text already among the versions is an old one.
    BOOST_OUTCOME_TRY(bool seen, c.conn()->query_value<bool>(
                                     "SELECT EXISTS (SELECT 1 FROM brief_versions WHERE project_id = ?1 AND text = ?2)",
                                     project_id, *file));
    file_wins = !seen;
  }
  if (!file_wins) return write_newest();
  BOOST_OUTCOME_TRY(bool only_views, sharing::viewer(*c.read(), project_id));
  // For a viewer the newest version replaces the edited file; with no versions the file is left as
  // it is.
  if (only_views) return write_newest();
  BOOST_OUTCOME_TRY(auto name, display_name(c));
  BOOST_OUTCOME_TRY(auto author_id, me(c));
  BOOST_OUTCOME_TRY(record_version(c, project_id, unicode::lossy(*file), name, author_id, std::nullopt));
  BOOST_OUTCOME_TRY(repo::settings::set_setting(c, agreed_key, file_hash));
  return true;
}

void follow_quietly(const db::Conn& c, std::string_view project_id) {
  auto done = follow(c, project_id);
  if (!done) spdlog::warn("brief: couldn't bring the film's file up to date: {}", done.error().to_string());
}

void follow_all(const db::Conn& c, std::string_view account_user_id) {
  // A film with no share rows passes NOT EXISTS and is followed too; one row with an end date is
  // enough to leave a film out.
  auto films = reads::first_texts(*c.read(),
                                  "SELECT p.id FROM projects p WHERE p.account_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                                  "project_shares s WHERE s.project_id = p.id AND s.ended_at IS NOT NULL)",
                                  account_user_id);
  if (!films) {
    spdlog::warn("brief: couldn't list the films: {}", films.error().to_string());
    return;
  }
  for (const auto& film : films.value()) follow_quietly(c, film);
}

Result<TurnBrief> for_turn(const db::Conn& c, std::string_view project_id,
                           const std::optional<std::string>& known_hash) {
  follow_quietly(c, project_id);
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
  const std::string cache_key = "context_cache:" + film.id;
  BOOST_OUTCOME_TRY(auto file, read(c, film.context_path));
  if (!file.available) {
    BOOST_OUTCOME_TRY(auto stored, repo::settings::setting(c, cache_key));
    return TurnBrief(turn::Unavailable{cached(stored), std::string(unavailable_notice)});
  }
  BOOST_OUTCOME_TRY(auto documents, files::list(c, project_id));
  std::string text = context_text(file.text, documents);
  // An emptied Brief is news to a session that has one: it must drop what it was given.
  if (unicode::trim(text).empty() && !known_hash) return TurnBrief(turn::Unchanged{});
  std::string hash = store::hash(text);
  if (hash == known_hash) return TurnBrief(turn::Unchanged{});
  BOOST_OUTCOME_TRY(auto sent, repo::projects::context_sent(c, project_id));
  // When this same text was the last one marked for the film, its version is handed out again and
  // nothing is marked, even if this session hasn't seen it. A version below 1 is raised to 1.
  std::int64_t version = std::max<std::int64_t>(sent.second, 1);
  if (sent.first != hash) {
    BOOST_OUTCOME_TRY(version, repo::projects::mark_context_sent(c, project_id, hash));
  }
  json::array cache;
  cache.emplace_back(version);
  cache.emplace_back(boost::json::string_view(text));
  BOOST_OUTCOME_TRY(repo::settings::set_setting(c, cache_key, json::write(cache)));
  return TurnBrief(turn::Changed{version, std::move(text), std::move(hash)});
}

}  // namespace quorvella_core::context
