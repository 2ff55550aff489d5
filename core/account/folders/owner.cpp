#include "core/account/folders/owner.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "core/db/install.hpp"
#include "core/db/triggers.hpp"
#include "core/db/tx.hpp"
#include "core/reads/settings.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"
#include "core/sync/origin.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::account::folders {

namespace {

using quorvella_schema::Synced;

constexpr std::string_view local = "local";

// The tables whose rows belong to one person, in registry order.
std::vector<const Synced*> person_tables() {
  std::vector<const Synced*> out;
  for (const Synced& t : quorvella_schema::tables())
    if (t.scope == quorvella_schema::Scope::User) out.push_back(&t);
  return out;
}

bool keyed_by_id(const Synced& t) { return std::find(t.key.begin(), t.key.end(), "id") != t.key.end(); }

// The owner read on the unit's connection; another account's folder is refused.
Result<std::string> owner_for(const db::Tx& tx, std::string_view user_id) {
  BOOST_OUTCOME_TRY(std::string owner, reads::current_user(tx));
  if (owner != local && owner != user_id) return Error::rejected("This folder belongs to another account");
  return owner;
}

// Rows with an id of their own take the new owner in place, left out of the outbox: the server
// never had them under the old one. The unit's origin keeps the capture out; its triggers are
// off besides, so a folder's whole history isn't walked through them row by row for nothing.
Result<void> move_rows(const db::Db& db, std::string_view user_id) {
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(sync::begin(w, sync::pull));
    BOOST_OUTCOME_TRY(auto quiet, db::TriggersOff::on(w));
    BOOST_OUTCOME_TRY(std::string owner, owner_for(tx, user_id));
    if (owner == user_id) return success();
    for (const Synced* t : person_tables()) {
      if (!keyed_by_id(*t)) continue;
      BOOST_OUTCOME_TRY(
          w.execute(fmt::format("UPDATE {} SET user_id = ?1 WHERE user_id = ?2", db::quoted(t->name)), user_id, owner));
    }
    return success();
  });
}

// Copies the old owner's rows of `t` to the new one (where the new one has none with that key),
// then drops the old rows and their unsent changes.
Result<void> copy_rows(const db::Connection& w, const Synced& t, std::string_view from, std::string_view to) {
  BOOST_OUTCOME_TRY(auto cols, sync::columns(w, t.name));
  if (std::none_of(cols.begin(), cols.end(), [](const sync::Column& c) { return c.name == "user_id"; }))
    return Error::invalid_state(fmt::format("{}: a person's table names its person in user_id", t.name));
  std::string target;
  std::string source;
  for (const sync::Column& c : cols) {
    if (!target.empty()) {
      target += ", ";
      source += ", ";
    }
    target += db::quoted(c.name);
    source += c.name == "user_id" ? std::string("?1") : db::quoted(c.name);
  }
  const std::string table = db::quoted(t.name);
  BOOST_OUTCOME_TRY(w.execute(
      fmt::format("INSERT OR IGNORE INTO {} ({}) SELECT {} FROM {} WHERE user_id = ?2", table, target, source, table),
      to, from));
  BOOST_OUTCOME_TRY(w.execute(fmt::format("DELETE FROM {} WHERE user_id = ?1", table), from));
  BOOST_OUTCOME_TRY(
      w.execute("DELETE FROM sync_outbox WHERE sent_at IS NULL AND tbl = ?1 AND json_valid(row_id) "
                "AND EXISTS (SELECT 1 FROM json_each(sync_outbox.row_id) WHERE value = ?2)",
                t.name, from));
  return success();
}

Result<bool> take_over(const db::Db& db, std::string_view user_id, std::optional<std::string_view> name) {
  return db.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(sync::begin(w, sync::system));
    BOOST_OUTCOME_TRY(std::string owner, owner_for(tx, user_id));
    const bool moved = owner != user_id;
    if (moved) {
      for (const Synced* t : person_tables()) {
        BOOST_OUTCOME_TRY(copy_rows(w, *t, owner, user_id));
      }
      BOOST_OUTCOME_TRY(canvas::write::move_cameras(w, owner, user_id));
      BOOST_OUTCOME_TRY(
          w.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    "user_id", user_id));
    }
    const std::string_view trimmed = name ? quorvella_base::unicode::trim(*name) : std::string_view{};
    if (!trimmed.empty()) {
      BOOST_OUTCOME_TRY(
          w.execute("INSERT INTO user_settings (user_id, key, value) VALUES (?1, 'display_name', ?2) "
                    "ON CONFLICT(user_id, key) DO UPDATE SET value = excluded.value",
                    user_id, trimmed));
    }
    return moved;
  });
}

}  // namespace

Result<bool> ensure_owner(const db::Db& db, std::string_view user_id, std::optional<std::string_view> name) {
  BOOST_OUTCOME_TRY(move_rows(db, user_id));
  return sync::as_origin(sync::system, [&] { return take_over(db, user_id, name); });
}

Result<std::int64_t> unsaved(const db::Db& db) {
  return db.read()->query_value<std::int64_t>("SELECT count(*) FROM sync_outbox WHERE sent_at IS NULL");
}

}  // namespace quorvella_core::account::folders
