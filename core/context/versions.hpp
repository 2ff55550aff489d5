#pragma once
// The Brief's versions (`brief_versions`): every save is a version, for Undo and for who
// changed it. Versions are only added. Those noted "Frame W:H" are hidden from the history and
// from Undo but count everywhere else.
//
// Reads of versions run on the writer, so they see every committed version. `BRIEF` keeps the
// file, the version rows and the "brief_file:" setting of one film from interleaving.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/context/file.hpp"
#include "core/db/conn.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::context {

// Held by saves, kept drafts and following, for all films of the process.
inline locks::Locked<std::monostate> BRIEF;

// One entry of the history.
struct BriefVersion {
  std::string id;
  // The stored author, or "you" for the caller's own.
  std::string author;
  std::optional<std::string> note;
  std::string created_at;
  // Characters of the text.
  std::int64_t chars = 0;

  bool operator==(const BriefVersion&) const = default;
};

// Keys "id", "author", "note", "created_at", "chars".
boost::json::value to_json(const BriefVersion& v);

// Adds a version on top and answers its id. A film without a role numbers its versions 1, 2,
// 3...; a film in an account takes at least the time in milliseconds, so versions made on
// several computers keep their time order. Takes no lock.
Result<std::string> record_version(const db::Conn& c, std::string_view project_id, std::string_view text,
                                   std::string_view author, const std::optional<std::string>& author_id,
                                   const std::optional<std::string>& note);

// Writes the Brief (checked against `loaded_hash`, the hash of the text the editor started
// from) and records it; answers the Brief as read for the caller and the new version's id. A
// refusal writes neither the file nor the version (only the "before" row of a first save).
Result<std::pair<ContextFile, std::string>> save_brief_version(const db::Conn& c, std::string_view project_id,
                                                                std::string_view text, std::string_view author,
                                                                const std::optional<std::string>& note,
                                                                const std::optional<std::string>& loaded_hash);
Result<ContextFile> save_brief(const db::Conn& c, std::string_view project_id, std::string_view text,
                               std::string_view author, const std::optional<std::string>& note,
                               const std::optional<std::string>& loaded_hash);
// Saves the second-newest visible version again, noted "Undo".
Result<ContextFile> undo_brief(const db::Conn& c, std::string_view project_id);
// `undo_brief` for a caller holding `BRIEF`, so that what it checked before still stands.
Result<ContextFile> undo_brief_locked(const db::Conn& c, std::string_view project_id);
// The visible versions, newest first, at most 50.
Result<std::vector<BriefVersion>> brief_history(const db::Conn& c, std::string_view project_id);
// Records `text` beneath the file's current text, which stays the newest version; the file is
// not written. Records nothing when the texts agree or the Brief's location is unavailable.
Result<void> keep_beneath(const db::Conn& c, std::string_view project_id, std::string_view text,
                          std::string_view author, const std::optional<std::string>& note);
// The file exists and holds the newest version's text (hidden versions included).
Result<bool> newest_is(const db::Conn& c, std::string_view project_id, const ContextFile& file);
// The newest version's text over all versions; none without versions.
Result<std::optional<std::string>> newest_text(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::context
