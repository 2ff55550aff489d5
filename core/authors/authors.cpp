/*
 * Decides under which name a note is signed, how its stored author is shown, and who may change
 * it. `signing` gathers the facts about one film and its owner, and `Signing::who` applies them to
 * each stored author, so a list of notes needs only one `signing`. `canvas_note` and `video_note`
 * do both steps for a single note, and the `Who` they return is what `may` judges.
 */
#include "core/authors/authors.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/common/text.hpp"
#include "core/db/sqlite.hpp"
#include "core/reads/settings.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::authors {

namespace text = common::text;

namespace {

// The user id that stands for nobody being signed in: `signer` turns it into none and `name` into
// "you".
constexpr std::string_view signed_out = "local";

}  // namespace

Who Signing::who(const db::Connection& c, std::string_view author, const std::optional<std::string>& author_id) const {
  Who w;
  // A stored id alone settles whose note it is; the name is only displayed, even if it equals this
  // person's own.
  if (author_id) {
    w.author_id = author_id;
    w.mine = *author_id == me;
    w.name = std::string(author);
  } else if (author == "you") {
    // Written while signed out: the film's owner wrote it.
    if (owner_id) {
      w.author_id = owner_id;
      w.mine = *owner_id == me;
      w.name = w.mine ? "you" : owner_name.value_or("The owner");
    } else {
      // A shared film whose owner record is missing or unreadable: the note belongs to somebody
      // else, with no id and so no photo.
      w.name = owner_name.value_or("The owner");
    }
  } else {
    w.name = std::string(author);
    // Without an id the name is the only clue, and it counts only on a film that isn't shared,
    // where a namesake can't be another member.
    w.mine = !shared && my_name && *my_name == author;
  }
  if (w.author_id) w.photo_url = sharing::photo_here(c, *w.author_id);
  return w;
}

Result<std::optional<std::string>> signer(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto id, reads::setting(c, "user_id"));
  if (id && *id == signed_out) return std::optional<std::string>{};
  return id;
}

Result<std::string> name(const db::Connection& c, const std::optional<std::string>& given) {
  if (given) {
    std::string_view cut = text::trim(*given);
    // A given "you" is passed over because `who` reads a stored "you" without an id as the film's
    // owner.
    if (!cut.empty() && cut != "you") return std::string(cut);
  }
  BOOST_OUTCOME_TRY(auto me, reads::current_user(c));
  BOOST_OUTCOME_TRY(auto mine, my_name(c, me));
  if (mine) return std::move(*mine);
  if (me == signed_out) return std::string("you");
  const char* user = std::getenv("USER");
  // A USER value that `lossy` would alter is passed over for "Operator".
  if (user != nullptr && *user != '\0' && quorvella_base::unicode::lossy(user) == user) return std::string(user);
  return std::string("Operator");
}

Result<std::optional<std::string>> my_name(const db::Connection& c, std::string_view user_id) {
  BOOST_OUTCOME_TRY(auto name,
                    c.query_optional<std::string>(
                        "SELECT value FROM user_settings WHERE user_id = ?1 AND key = 'display_name'", user_id));
  if (!name) return std::optional<std::string>{};
  std::string_view cut = text::trim(*name);
  if (cut.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(cut));
}

Result<Signing> signing(const db::Connection& c, std::string_view project_id) {
  Signing s;
  BOOST_OUTCOME_TRY(s.me, reads::current_user(c));
  BOOST_OUTCOME_TRY(s.my_name, my_name(c, s.me));
  BOOST_OUTCOME_TRY(auto st,
                    c.cached("SELECT p.account_id, p.role, (SELECT owner_json FROM project_shares WHERE project_id "
                             "= p.id) FROM projects p WHERE p.id = ?1"));
  BOOST_OUTCOME_TRY(st.bind_all(project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  std::optional<std::string> account;
  std::optional<std::string> role;
  std::optional<std::string> owner_json;
  // Without a row all three stay empty, so an unknown film is treated as unshared and this person
  // as its owner.
  if (has) {
    BOOST_OUTCOME_TRY(account, st.row().get<std::optional<std::string>>(0));
    BOOST_OUTCOME_TRY(role, st.row().get<std::optional<std::string>>(1));
    BOOST_OUTCOME_TRY(owner_json, st.row().get<std::optional<std::string>>(2));
  }
  // Takes both an account and one of these three roles; the role "owner" leaves the film unshared.
  s.shared = account && !account->empty() && role && (*role == "admin" || *role == "editor" || *role == "viewer");
  if (!s.shared) {
    s.owner_id = s.me;
    s.owner_name = s.my_name;
    return s;
  }
  // From here on a missing or unreadable record leaves the owner fields empty, and `who` then says
  // "The owner".
  if (!owner_json) return s;
  auto owner = sharing::owner_record(*owner_json);
  if (!owner) return s;
  s.owner_id = std::move(owner->user_id);
  if (owner->name && !text::trim(*owner->name).empty()) {
    s.owner_name = std::move(owner->name);
  } else {
    s.owner_name = std::move(owner->email);
  }
  return s;
}

namespace {

// The author of the one note the statement finds, as the film's signing shows it.
Result<std::optional<Who>> author_of(const db::Connection& c, std::string_view sql, std::string_view project_id,
                                     std::string_view note_id) {
  BOOST_OUTCOME_TRY(auto st, c.cached(sql));
  // Both queries number the note id ?1 and the film ?2, the reverse of this function's parameter
  // order.
  BOOST_OUTCOME_TRY(st.bind_all(note_id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<Who>{};
  BOOST_OUTCOME_TRY(auto author, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(auto author_id, st.row().get<std::optional<std::string>>(1));
  // Both columns are already copied out, so the statement can be let go before `signing` runs its
  // own queries.
  st.reset();
  BOOST_OUTCOME_TRY(auto s, signing(c, project_id));
  return std::optional<Who>(s.who(c, author, author_id));
}

}  // namespace

Result<std::optional<Who>> canvas_note(const db::Connection& c, std::string_view project_id,
                                       std::string_view note_id) {
  return author_of(c, "SELECT author, author_id FROM notes /*all*/ WHERE id = ?1 AND project_id = ?2", project_id,
                   note_id);
}

Result<std::optional<Who>> video_note(const db::Connection& c, std::string_view project_id, std::string_view note_id) {
  // The film is checked through the video, so a note id from another film finds nothing.
  return author_of(c,
                   "SELECT n.author, n.author_id FROM video_notes n JOIN videos v ON v.id = n.video_id "
                   "WHERE n.id = ?1 AND v.project_id = ?2",
                   project_id, note_id);
}

// The order of the checks matters: a person's own note passes first, even for a viewer, then
// viewers are refused everything else, and only then does the kind of change count. An editor may
// mark somebody's note done, but not reword or delete it.
Result<void> may(const db::Connection& c, std::string_view project_id, const Who& who, NoteChange change) {
  if (who.mine) return success();
  BOOST_OUTCOME_TRY(auto role, sharing::role(c, project_id));
  if (role && *role == "viewer") return Error::rejected("You can view this film");
  switch (change) {
    case NoteChange::Edit:
      return Error::rejected(fmt::format("Only {} can change this note", who.name));
    case NoteChange::Delete:
      // No role at all counts as full access here, like "owner" and "admin".
      if (!role || *role == "owner" || *role == "admin") return success();
      return Error::rejected(fmt::format("Only {} or someone with full access can delete this note", who.name));
    case NoteChange::Other:
      return success();
  }
  return success();
}

}  // namespace quorvella_core::authors
