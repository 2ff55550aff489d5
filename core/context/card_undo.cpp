/*
 * Takes back the change that a card records. undo_library_card checks that the message is a card
 * of the given project, then chooses by the "undo" object in its content: deleting folders or
 * restoring a lock inside one transaction, or stepping the Brief back under the `BRIEF` lock. Both
 * paths read the card again once inside, because the first read may be out of date by then. Where
 * the card recorded what it left behind, that is compared with the present state before anything
 * is undone.
 */
#include "core/context/card_undo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/context/file.hpp"
#include "core/context/follow.hpp"
#include "core/context/versions.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/scenes.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::context {

namespace chats = repo::chats;
namespace scenes = repo::scenes;
namespace json = quorvella_base::json;

namespace {

constexpr std::string_view changed_since = "Changed since; undo by hand";

// Gives null alike for a non-object, a missing key and a JSON null, so callers need one test:
// {"lock": null} counts as having no lock.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  const auto* m = o->if_contains(key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

bool is_true(const boost::json::value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

std::optional<std::string> text_of(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool undone(const boost::json::value& content) { return is_true(member(content, "undone")); }

// Fails a rejected read only; any other failure passes up.
bool gone(const Error& e) { return e.is(Error::Kind::Rejected); }

// Checks every listed folder for use before deleting the first. Entries that aren't strings are
// skipped.
Result<void> delete_folders(const db::Tx& tx, std::string_view project_id, const boost::json::array& listed) {
  std::vector<std::string> ids;
  for (const auto& v : listed) {
    if (v.is_string()) ids.emplace_back(v.get_string());
  }
  boost::json::array list;
  for (const auto& id : ids) list.emplace_back(boost::json::string_view(id));
  const std::string list_text = json::write(list);
  const auto& w = tx.connection();
  for (const auto& id : ids) {
    // In use means having a locked picture or a live variant outside the list. If asset A and its
    // variant V are both listed, V doesn't block A, but a variant W added later does. An id with
    // no live row in the project passes this test.
    BOOST_OUTCOME_TRY(bool in_use,
                      w.query_value<bool>(
                          "SELECT EXISTS(SELECT 1 FROM live_scenes s WHERE s.id = ?1 AND s.project_id = ?2 AND "
                          "(s.locked_image_id IS NOT NULL\n"
                          "OR EXISTS (SELECT 1 FROM live_scenes v WHERE v.parent_id = s.id AND v.kind = 'variant' AND "
                          "v.id NOT IN (SELECT value FROM json_each(?3)))))",
                          id, project_id, list_text));
    if (in_use) return Error::rejected(std::string(changed_since));
  }
  // Variants before their assets, so each goes by itself; ids that can't be read last.
  std::vector<std::pair<int, std::string>> ranked;
  // Variants rank 0, other folders 1 and unreadable ids 2. A list [A, V, X] with asset A, variant
  // V and a vanished X ranks 1, 0, 2 and is handled as V, A, X. The stable sort keeps the card's
  // order within a rank.
  for (auto& id : ids) {
    auto f = scenes::get_scene(tx, project_id, id);
    if (!f && !gone(f.error())) return std::move(f).error();
    const int rank = !f ? 2 : f.value().kind == "variant" ? 0 : 1;
    ranked.emplace_back(rank, std::move(id));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, id] : ranked) {
    // Read afresh, since the deletes before it may have changed or removed this folder. One that
    // is rejected now counts as already gone and is skipped.
    auto f = scenes::get_scene(tx, project_id, id);
    if (!f) {
      if (gone(f.error())) continue;
      return std::move(f).error();
    }
    const auto& folder = f.value();
    if (folder.kind == "scene" && folder.image_count > 0) {
      return Error::rejected(fmt::format("{} has {} image{}. Move them first.", folder.code, folder.image_count,
                                         folder.image_count == 1 ? "" : "s"));
    }
    BOOST_OUTCOME_TRY(scenes::delete_scene(tx, project_id, id));
  }
  return success();
}

Result<void> restore_lock(const db::Tx& tx, std::string_view project_id, const boost::json::value& lock,
                          const boost::json::value& content) {
  const std::string folder = text_of(member(lock, "folder")).value_or("");
  const auto previous = text_of(member(lock, "previous"));
  const auto& w = tx.connection();
  BOOST_OUTCOME_TRY(auto current,
                    w.query_optional<std::optional<std::string>>(
                        "SELECT locked_image_id FROM live_scenes WHERE id = ?1 AND project_id = ?2", folder, project_id));
  // The outer optional is empty when no live folder matches, the inner one when the folder has no
  // locked image; both count as no lock.
  const std::optional<std::string> now_locked = current ? *current : std::nullopt;
  // A card naming its image requires that image to be locked still. If the card put P2 in place of
  // P1 and the folder now holds P3, the undo is refused, so P3 isn't lost. Without "image_id"
  // nothing is compared.
  if (const auto locked = text_of(member(content, "image_id")); locked && now_locked != locked) {
    return Error::rejected(std::string(changed_since));
  }
  BOOST_OUTCOME_TRY(w.execute(
      "UPDATE scenes SET locked_image_id = ?3, updated_at = ?4 WHERE id = ?1 AND project_id = ?2 AND kind IN "
      "('asset','variant')",
      folder, project_id, previous, db::now()));
  return success();
}

Result<void> library_recipe(const db::Conn& c, std::string_view project_id, std::string_view message_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(auto card, chats::get_message(tx, message_id));
    // Another undo may have finished between the caller's read and this transaction. The call then
    // succeeds without repeating the change.
    if (undone(card.content)) return success();
    const boost::json::value* undo = member(card.content, "undo");
    const boost::json::value* folders = undo == nullptr ? nullptr : member(*undo, "delete_folders");
    const boost::json::value* lock = undo == nullptr ? nullptr : member(*undo, "lock");
    if (folders != nullptr && folders->is_array()) {
      BOOST_OUTCOME_TRY(delete_folders(tx, project_id, folders->get_array()));
    } else if (lock != nullptr && lock->is_object()) {
      BOOST_OUTCOME_TRY(restore_lock(tx, project_id, *lock, card.content));
    } else {
      return Error::rejected("Nothing to undo on that card");
    }
    // Marked in the same transaction as the change, so a card can't be marked undone without its
    // change being taken back, or the reverse.
    return chats::mark_undone(tx, message_id);
  });
}

// The newest version's id and text.
Result<std::optional<std::pair<std::string, std::string>>> newest_version(const db::Conn& c,
                                                                          std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto row, reads::one(*c.conn(),
                                         "SELECT id, text FROM brief_versions WHERE project_id = ?1 ORDER BY "
                                         "seq DESC, id DESC LIMIT 1",
                                         reads::columns<std::string, std::string>, project_id));
  if (!row) return std::optional<std::pair<std::string, std::string>>{};
  auto& [id, text] = *row;
  return std::optional<std::pair<std::string, std::string>>(std::make_pair(std::move(id), std::move(text)));
}

Result<void> brief_recipe(const db::Conn& c, std::string_view project_id, std::string_view message_id,
                          const std::optional<std::string>& version) {
  auto held = BRIEF.locked();
  // Another undo of this card may have finished while this one waited for the lock.
  BOOST_OUTCOME_TRY(auto card, chats::get_message(c, message_id));
  if (undone(card.content)) return success();
  // A card that recorded no version skips this comparison and goes straight to the claim.
  if (version) {
    BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
    if (role) {
      BOOST_OUTCOME_TRY(follow_locked(c, project_id));
    }
    BOOST_OUTCOME_TRY(auto newest, newest_version(c, project_id));
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
    BOOST_OUTCOME_TRY(auto file, read(c, film.context_path));
    // The version id and the file's text must both match. An edit made directly in the file adds
    // no version, so only the text comparison notices it.
    if (!newest || newest->first != *version || !file.exists || file.text != newest->second) {
      return Error::rejected(std::string(changed_since));
    }
  }
  // Tests and sets the flag in one statement, so only one of two undos changes a row. On a card
  // without the flag json_extract gives NULL, and NULL IS NOT 1 is true, where != would match
  // nothing. json('true') stores a JSON boolean; the plain string 'true' would fail is_true.
  BOOST_OUTCOME_TRY(int claimed, c.conn()->execute("UPDATE messages SET blocks_json = json_set(blocks_json, "
                                                   "'$.undone', json('true')) WHERE id = ?1 AND "
                                                   "json_extract(blocks_json, '$.undone') IS NOT 1",
                                                   message_id));
  if (claimed == 0) return success();
  auto restored = undo_brief_locked(c, project_id);
  if (restored) return success();
  // Gives the claim back so the undo can be tried again, then returns the restore's own error. If
  // this update fails, its error is returned instead.
  BOOST_OUTCOME_TRY(
      c.conn()->execute("UPDATE messages SET blocks_json = json_remove(blocks_json, '$.undone') WHERE id = ?1",
                        message_id));
  return std::move(restored).error();
}

// Out of line: GCC 12 inlining this into `undo_library_card` under ThreadSanitizer warns of a
// string copy out of bounds that isn't there.
[[gnu::noinline]] Error not_in_project() { return Error::rejected("That card isn't in this project"); }

}  // namespace

Result<void> undo_library_card(const db::Conn& c, std::string_view project_id, std::string_view message_id) {
  BOOST_OUTCOME_TRY(auto card, chats::get_message(c, message_id));
  if (card.role != "card") return not_in_project();
  // Another film's, another person's or a deleted chat.
  if (auto chat = chats::chat_in_project(c, project_id, card.chat_id); !chat) {
    // These two kinds get the same answer as a message that isn't a card; other failures pass up
    // unchanged.
    if (chat.error().is(Error::Kind::NotFound) || chat.error().is(Error::Kind::Rejected)) {
      return not_in_project();
    }
    return std::move(chat).error();
  }
  if (undone(card.content)) return success();
  const boost::json::value* undo = member(card.content, "undo");
  // The Brief recipe needs a true "brief" and neither library key. A card with both sorts goes to
  // library_recipe, as does one without "undo", which is refused there.
  const bool brief = undo != nullptr && is_true(member(*undo, "brief")) && member(*undo, "delete_folders") == nullptr &&
                     member(*undo, "lock") == nullptr;
  if (!brief) return library_recipe(c, project_id, message_id);
  return brief_recipe(c, project_id, message_id, text_of(member(*undo, "version")));
}

}  // namespace quorvella_core::context
