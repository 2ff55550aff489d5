#pragma once
// Who signs new notes and marks, how a stored author is shown to the person using this
// computer, and whether they may change somebody's note. Every operation reads on the
// connection it is given, so it sees the caller's unit of work; none writes.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::authors {

// A stored author as shown: the name, the author id, the person's photo when it is on this
// computer, and whether the note is this person's own.
struct Who {
  std::string name;
  std::optional<std::string> author_id;
  std::optional<std::string> photo_url;
  bool mine = false;
};

// Who signs on one film, read once per list of notes.
struct Signing {
  // The person using this computer: their user id, or "local".
  std::string me;
  std::optional<std::string> my_name;
  std::optional<std::string> owner_id;
  std::optional<std::string> owner_name;
  // The film is in an account and somebody else owns it.
  bool shared = false;

  // Cannot fail: a photo that can't be looked up is left out.
  Who who(const db::Connection& c, std::string_view author, const std::optional<std::string>& author_id) const;
};

// The kind of change asked of `may`: the text, deleting, or anything else (marking done, moving).
enum class NoteChange { Edit, Delete, Other };

// The author id stored with something new: the "user_id" setting, none when signed out.
Result<std::optional<std::string>> signer(const db::Connection& c);
// The name a new note is signed with: the given name unless blank or "you", else the display
// name, else "you" while signed out, else the USER environment variable, else "Operator".
Result<std::string> name(const db::Connection& c, const std::optional<std::string>& given);
// The person's display name without surrounding white space; none when empty or unset.
Result<std::optional<std::string>> my_name(const db::Connection& c, std::string_view user_id);
Result<Signing> signing(const db::Connection& c, std::string_view project_id);
// The author of a canvas note of the film, deleted or not; none when there is no such note.
Result<std::optional<Who>> canvas_note(const db::Connection& c, std::string_view project_id, std::string_view note_id);
// The author of a note on a video of the film, deleted or not; none when there is no such note.
Result<std::optional<Who>> video_note(const db::Connection& c, std::string_view project_id, std::string_view note_id);
// Allows the change, or refuses it with the sentence the person reads.
Result<void> may(const db::Connection& c, std::string_view project_id, const Who& who, NoteChange change);

}  // namespace quorvella_core::authors
