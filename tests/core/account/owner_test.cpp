// Folder ownership: an account taking over the signed-out person's rows, and never another
// account's.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/account/folders/owner.hpp"
#include "core/account/folders/registry.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace folders = quorvella_core::account::folders;
using quorvella_core::canvas::write::camera_key;
using quorvella_test::refusal;

// dump and rows_of walk this list, and rows_of filters on user_id, so each table named here needs
// that column. A person table left out would go unnoticed by both.
constexpr const char* person_tables[] = {
    "generator_state", "video_generator_state", "conversations", "messages",     "chat_turns",
    "chat_steps",      "canvas_views",          "user_settings", "notifications"};

// Each test starts with one project and one canvas, and nobody owns the folder yet because
// settings has no user_id.
class Ownership : public quorvella_test::Records {
 protected:
  // Members are initialised in the order they are declared, so f has to stay above canvas_id,
  // whose value is made from f.id.
  Ownership() : f(film()), canvas_id(canvas(f.id)) {}

  // One row of every person table for `who`; `tag` keeps the ids of two people apart.
  void seed(const std::string& who, const std::string& tag) {
    // Parents go in before the rows that point at them: the conversation before its message and
    // turn, the turn before its step. Doubled braces are fmt's escape, so '{{}}' is stored as
    // '{}'. The last row is the camera position, which sits in the per-install settings and
    // carries the person in its key and not in a column.
    sql(fmt::format(
        "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES ('c{1}', '{0}', 'x', 'x', "
        "'{2}');"
        "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) "
        "VALUES ('m{1}', 1, 'c{1}', 'user', '[]', 'x', '{2}');"
        "INSERT INTO chat_turns (id, seq, conversation_id, started_at, user_id) VALUES ('t{1}', 1, 'c{1}', 'x', '{2}');"
        "INSERT INTO chat_steps (id, seq, turn_id, icon, title, state, at, user_id) "
        "VALUES ('s{1}', 1, 't{1}', 'i', 'step', 'done', 'x', '{2}');"
        "INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, text, created_at) "
        "VALUES ('n{1}', '{2}', '{0}', 'note', 'Bo', 'canvas', 'hi', 'x');"
        "INSERT INTO generator_state (project_id, prompt, model_id, updated_at, user_id) "
        "VALUES ('{0}', 'prompt of {2}', 'm', 'x', '{2}');"
        "INSERT INTO video_generator_state (project_id, settings_json, updated_at, user_id) "
        "VALUES ('{0}', '{{}}', 'x', '{2}');"
        "INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('{3}', '{2}', '{{}}');"
        "INSERT INTO user_settings (user_id, key, value) VALUES ('{2}', 'session_budget_usd', '5');"
        "INSERT INTO settings (key, value) VALUES ('{4}', '{{\"x\":1}}')",
        f.id, tag, who, canvas_id, camera_key(who, canvas_id)));
  }

  // Every person row, the outbox and the per-install settings.
  std::string dump() const {
    std::string out;
    // Ordering by the first two columns keeps the text stable, so two dumps are equal when no row
    // has changed.
    for (const char* t : person_tables)
      out += fmt::format("{}: {}\n", t, q(fmt::format("SELECT * FROM {} ORDER BY 1, 2", t)));
    // The outbox is part of the dump, so a write that leaves a row as it was but records a change
    // still shows up as a difference.
    out += "outbox: " + q("SELECT seq, origin, tbl, row_id, op, sent_at FROM sync_outbox ORDER BY seq") + "\n";
    return out + "settings: " + q("SELECT key, value FROM settings ORDER BY key");
  }

  // How many rows of the person tables name `who`.
  std::int64_t rows_of(const std::string& who) const {
    // q answers in text, hence the stoll around each count.
    std::int64_t n = 0;
    for (const char* t : person_tables)
      n += std::stoll(q(fmt::format("SELECT count(*) FROM {} WHERE user_id = '{}'", t, who)));
    return n;
  }

  // Counts the changes still to be sent whose row key names `who` as one of its parts. json_each
  // raises an error on text that isn't JSON, so json_valid leaves such row ids out.
  std::string unsent_naming(const std::string& who) const {
    return q(
        fmt::format("SELECT count(*) FROM sync_outbox WHERE sent_at IS NULL AND json_valid(row_id) "
                    "AND EXISTS (SELECT 1 FROM json_each(row_id) WHERE value = '{}')",
                    who));
  }

  quorvella_test::Film f;
  std::string canvas_id;
};

TEST_F(Ownership, TheAccountTakesTheSignedOutPersonsRows) {
  // Seeding "local" stands for someone who worked in the folder before signing in.
  seed("local", "1");
  // The account already has a generator state for this project, so the signed-out person's row
  // can't simply be renamed to "u-a" here.
  sql(
      fmt::format("INSERT INTO generator_state (project_id, prompt, model_id, updated_at, user_id) "
                  "VALUES ('{}', 'mine', 'm', 'x', 'u-a')",
                  f.id));
  // Kept as text, since it is pasted into a query below to single out what the take-over itself
  // added to the outbox.
  const std::string before = q("SELECT max(seq) FROM sync_outbox");

  auto moved = folders::ensure_owner(db(), "u-a", "  Ada Lovelace \t");
  ASSERT_TRUE(moved) << moved.error().to_string();
  // True means that this call took the folder over. A later call by the same account gives false.
  EXPECT_TRUE(moved.value());

  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'user_id'"), "u-a");
  // No person table may still hold a row of "local", and no waiting change may name it, or it
  // would be sent under a person the account knows nothing of.
  EXPECT_EQ(rows_of("local"), 0);
  EXPECT_EQ(unsent_naming("local"), "0");
  // Rows of these five tables change hands in place. The outbox holds nothing for them afterwards,
  // neither from the seeding nor from the change of user_id.
  for (const char* t : {"conversations", "messages", "chat_turns", "chat_steps", "notifications"}) {
    EXPECT_EQ(q(fmt::format("SELECT user_id FROM {}", t)), "u-a") << t;
    EXPECT_EQ(q(fmt::format("SELECT count(*) FROM sync_outbox WHERE tbl = '{}'", t)), "0") << t;
  }
  // The account's own generator state stays; the signed-out one's is gone with its changes.
  EXPECT_EQ(q("SELECT prompt, user_id FROM generator_state"), "mine|u-a");
  // The account had no row of its own in these tables, so here the signed-out person's rows do
  // carry over.
  EXPECT_EQ(q("SELECT user_id FROM video_generator_state"), "u-a");
  EXPECT_EQ(q("SELECT user_id FROM canvas_views"), "u-a");
  // q joins columns with '|' and rows with ','. The budget was copied from "local", and the
  // display name was stored without the spaces and the tab around it.
  EXPECT_EQ(q("SELECT key, value FROM user_settings ORDER BY key"), "display_name|Ada Lovelace,session_budget_usd|5");
  // Only the copies and the name are new in the outbox, recorded as "system".
  EXPECT_EQ(q("SELECT origin, tbl, op FROM sync_outbox WHERE seq > " + before + " ORDER BY tbl, row_id"),
            "system|canvas_views|insert,system|user_settings|insert,system|user_settings|insert,"
            "system|video_generator_state|insert");
  // A single key comes back, so the camera position moved to the account's key and none is left
  // under the old one.
  EXPECT_EQ(q(fmt::format("SELECT key FROM settings WHERE key LIKE 'canvas_camera:%'")), camera_key("u-a", canvas_id));

  // Once the folder is the account's, only the name is refreshed; a blank one is not stored.
  const std::string settled = dump();
  // The name is three spaces, so nothing is stored. The equal dumps show that the outbox gained no
  // entry either.
  auto again = folders::ensure_owner(db(), "u-a", "   ");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value());
  EXPECT_EQ(dump(), settled);
  ASSERT_TRUE(folders::ensure_owner(db(), "u-a", "Ada"));
  // One value comes back, so the new name replaced "Ada Lovelace" and didn't add a second row.
  EXPECT_EQ(q("SELECT value FROM user_settings WHERE key = 'display_name'"), "Ada");
}

TEST_F(Ownership, NoNameAndABlankNameStoreNone) {
  // Both names go through the same database. The first call takes the folder over and the second
  // finds it already owned, so each path is tried with nothing to store.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>(" \n ")}) {
    ASSERT_TRUE(folders::ensure_owner(db(), "u-a", name));
    EXPECT_EQ(q("SELECT count(*) FROM user_settings"), "0");
  }
}

TEST_F(Ownership, AFailedSecondStepLeavesTheOwnerAndARetryFinishes) {
  seed("local", "1");
  // The trigger refuses one particular write, the one that records the owner. Whatever was
  // committed before it stays, and the step it belongs to is rolled back.
  sql("CREATE TRIGGER test_fail_owner BEFORE INSERT ON settings WHEN NEW.key = 'user_id' "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  auto failed = folders::ensure_owner(db(), "u-a", "Ada");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("disk on fire"), std::string::npos) << failed.error().to_string();
  // The folder has no recorded owner after the failure, which is what lets the same account try
  // again.
  EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key = 'user_id'"), "0");
  EXPECT_EQ(q("SELECT user_id FROM messages"), "u-a");  // the first step stays
  // This row is still under "local" while the messages have moved, so the two belong to separate
  // transactions.
  EXPECT_EQ(q("SELECT user_id FROM generator_state"), "local");
  EXPECT_EQ(q("SELECT count(*) FROM user_settings WHERE key = 'display_name'"), "0");

  sql("DROP TRIGGER test_fail_owner");
  // The retry meets a folder that is half moved. It has to accept that the first step finds
  // nothing left to do and still carry out the second.
  auto retried = folders::ensure_owner(db(), "u-a", "Ada");
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_TRUE(retried.value());
  EXPECT_EQ(rows_of("local"), 0);
  EXPECT_EQ(unsent_naming("local"), "0");
  EXPECT_EQ(q("SELECT user_id FROM generator_state"), "u-a");
}

TEST_F(Ownership, AnotherAccountsFolderIsNeverTaken) {
  seed("local", "1");
  ASSERT_TRUE(folders::ensure_owner(db(), "u-a", "Ada"));
  // Seeding "local" a second time works because the first set now belongs to "u-a". The tag "2"
  // keeps the new ids from clashing with the old ones.
  seed("local", "2");  // rows of the signed-out person made since stay too
  const std::string before = dump();
  auto refused = folders::ensure_owner(db(), "u-b", "Bo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal(refused.error()), "This folder belongs to another account");
  // The refusal must come before any write: the fresh "local" rows, the settings and the outbox
  // are all compared.
  EXPECT_EQ(dump(), before);
}

// The registry lost, or naming the active account without its folder: the folder opened is the
// first account's, and the second never takes it over.
TEST_F(Ownership, NeverMixedWhenTheRegistryForgets) {
  const std::filesystem::path root = dir.path();
  folders::Registry r;
  // The open folder "" still belongs to "local", so nullopt lets the first account stay in it.
  // Further down a second account gets the name of a folder of its own.
  EXPECT_EQ(r.place("ada@example.com", "u-a", "", "local"), std::nullopt);
  r.active["staging"] = "ada@example.com";
  ASSERT_TRUE(r.save(root));
  seed("local", "1");
  ASSERT_TRUE(folders::ensure_owner(db(), "u-a", "Ada"));

  // With the file gone, load still gives a usable registry, one that has forgotten which folder is
  // whose and therefore opens "".
  std::filesystem::remove(root / "accounts.json");
  folders::Registry lost = folders::Registry::load(root);
  const std::string name = lost.open_folder("staging");
  EXPECT_EQ(name, "");
  // The owner is read from the folder's own database and not from the registry, so it survives the
  // loss of accounts.json.
  auto owner = db().read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'");
  ASSERT_TRUE(owner);
  // The folder is owned by "u-a", so "u-b" is sent to accounts/ under an id made from its address.
  EXPECT_EQ(lost.place("bo@example.com", "u-b", name, owner.value()),
            "accounts/" + folders::folder_id("bo@example.com"));

  folders::Registry dangling;
  // Here an account is active but has no folder entry, so open_folder falls back to "", which is
  // the first account's folder.
  dangling.active["staging"] = "bo@example.com";
  EXPECT_EQ(dangling.open_folder("staging"), "");
  const std::string before = dump();
  // place isn't asked this time, so the check inside ensure_owner is the one thing that keeps the
  // second account out.
  auto refused = folders::ensure_owner(db(), "u-b", "Bo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal(refused.error()), "This folder belongs to another account");
  EXPECT_EQ(dump(), before);
}

// The take-over switches the writer's triggers off for its first unit; taken or refused, the
// capture works again after it.
TEST_F(Ownership, EditsAreCapturedAgainAfterATakeOverOrARefusal) {
  seed("local", "1");
  ASSERT_TRUE(folders::ensure_owner(db(), "u-a", "Ada"));
  // Counts unsent updates of messages alone, so entries left by the take-over in other tables
  // don't disturb the number.
  const auto captured = [&] {
    return q("SELECT count(*) FROM sync_outbox WHERE tbl = 'messages' AND op = 'update' AND sent_at IS NULL");
  };
  sql("UPDATE messages SET blocks_json = '[1]' WHERE id = 'm1'");
  EXPECT_EQ(captured(), "1");
  // Marking everything as sent brings the count back to 0, so the 1 after the refusal can come
  // from the second edit alone.
  sql("UPDATE sync_outbox SET sent_at = 'x'");
  auto refused = folders::ensure_owner(db(), "u-b", "Bo");
  ASSERT_FALSE(refused);
  sql("UPDATE messages SET blocks_json = '[2]' WHERE id = 'm1'");
  EXPECT_EQ(captured(), "1");
}

TEST_F(Ownership, UnsavedCountsTheUnsentChanges) {
  // Creating the project and the canvas may have left changes of its own, so these are marked as
  // sent to start from zero.
  sql("UPDATE sync_outbox SET sent_at = 'x'");
  auto none = folders::unsaved(db());
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value(), 0);
  sql(fmt::format("UPDATE projects SET name = 'Renamed' WHERE id = '{}'", f.id));
  auto some = folders::unsaved(db());
  ASSERT_TRUE(some);
  // At least one, because the exact number of entries a rename produces isn't what is tested here.
  EXPECT_GE(some.value(), 1);
}

}  // namespace
