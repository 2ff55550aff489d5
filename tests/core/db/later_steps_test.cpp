// Steps 20 to 37 on rows of older versions, the runner's rules for versions 35 to 37, and what
// an open does on a database that is already current.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/bring/keep.hpp"
#include "core/db/db.hpp"
#include "core/db/steps.hpp"
#include "core/open/open.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
using quorvella_test::exec;
using quorvella_test::migrate_to;
using quorvella_test::rows;

// The project most tests here hang their rows on. Its folder is '/f', so a stored path counts as
// inside or outside the project by whether it starts there. It ends in a semicolon because the
// tests append more statements to it.
constexpr const char* film =
    "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
    "VALUES ('p', 'Film', 'film', '/f', '/f/context.md', '2024-01-01T00:00:00Z');";

// Wall-clock time since the Unix epoch in milliseconds, the unit the first 12 hex digits of a
// version 7 UUID count in, so the two can be compared directly.
std::uint64_t ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Accepts the prefix followed by 32 lower-case hex digits without dashes. Digit 12 must be the
// version, 7, and digit 16 the variant, one of 8, 9, a or b. The length is tested first, which
// keeps both index reads in range.
bool is_uuid7(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return false;
  const std::string_view hex = id.substr(prefix.size());
  return hex.size() == 32 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos && hex[12] == '7' &&
         std::string_view("89ab").find(hex[16]) != std::string_view::npos;
}

// googletest builds a new fixture for each test, so each one starts with an empty folder and no
// database. Tests that reopen the file build it through migrate_to in an inner block, which closes
// that connection before open_account runs.
class LaterSteps : public ::testing::Test {
 protected:
  quorvella_test::TempDir dir;
  fs::path file() const { return dir / "quorvella.db"; }
};

// The old integer ids survive as seq, and every reference has to move over to the new text ids.
// The seeded rows cover exact references, references to nothing, unreadable times and unreadable
// JSON.
TEST_F(LaterSteps, Step20GivesSyncedRowsTextIdsKeepingTheirOrder) {
  auto c = migrate_to(file(), 19);
  // Turn 1 points at message 8, which doesn't exist, turn 2 at 0 and turn 4 at 9, which does.
  // Message 7 names brief version 5, which exists, and message 9 names 42, which doesn't. Step 12
  // belongs to no turn, so foreign keys are off while it goes in.
  exec(c, std::string(film) + R"sql(
INSERT INTO conversations (id, project_id, created_at, updated_at) VALUES ('c1', 'p', 'x', 'x');
INSERT INTO messages (id, conversation_id, role, blocks_json, created_at) VALUES
  (3, 'c1', 'user', '[]', '2024-01-01T00:00:00Z'),
  (7, 'c1', 'assistant', '{"undo":{"version":5}}', '2024-01-01T00:00:01.5Z'),
  (9, 'c1', 'assistant', '{"undo":{"version":42}}', 'not a time'),
  (10, 'c1', 'assistant', 'not json', '2024-01-02');
INSERT INTO brief_versions (id, project_id, text, author, created_at) VALUES
  (5, 'p', 'b5', 'you', '2024-01-01'), (6, 'p', 'b6', 'you', '2024-01-02');
INSERT INTO chat_turns (id, conversation_id, after_message_id, started_at) VALUES
  (1, 'c1', 8, '2024-01-01'), (2, 'c1', 0, '2024-01-01'), (4, 'c1', 9, '2024-01-01');
INSERT INTO chat_steps (id, turn_id, icon, title, state, at) VALUES (11, 1, 'think', 'Thought', 'done', '2024-01-01');
PRAGMA foreign_keys = OFF;
INSERT INTO chat_steps (id, turn_id, icon, title, state, at) VALUES (12, 99, 'think', 'Orphan', 'done', '2024-01-01');
PRAGMA foreign_keys = ON;
)sql");
  // The two clock readings bracket the migration, so an id stamped with the current time must fall
  // between them.
  const std::uint64_t before = ms_now();
  migrate_to(c, 20);
  const std::uint64_t after = ms_now();

  // The new ids can't be known in advance, so they are looked up by seq, which holds the integer
  // id each message was seeded with.
  const std::string m3 = rows(c, "SELECT id FROM messages WHERE seq = 3");
  const std::string m7 = rows(c, "SELECT id FROM messages WHERE seq = 7");
  const std::string m9 = rows(c, "SELECT id FROM messages WHERE seq = 9");
  for (const auto& id : {m3, m7, m9}) EXPECT_TRUE(is_uuid7(id, "msg_")) << id;
  // Skips the four characters of "msg_" and reads the 48-bit time. The next line's value is larger
  // by 0x5dc, which is 1500, so the fraction of a second in '00:00:01.5Z' is kept.
  EXPECT_EQ(m3.substr(4, 12), "018cc251f400");  // 2024-01-01T00:00:00Z in milliseconds
  EXPECT_EQ(m7.substr(4, 12), "018cc251f9dc");  // 1.5 s later
  const std::uint64_t t9 = std::stoull(m9.substr(4, 12), nullptr, 16);  // no stamp: now
  // Both bounds allow 2 ms of slack. The values are unsigned, so the slack is added to one side
  // instead of subtracted from the other, which can't wrap below zero.
  EXPECT_GE(t9 + 2, before);
  EXPECT_LE(t9, after + 2);

  // Turn 1's missing message 8 becomes message 7, the last one before it. Turn 2's 0 becomes NULL,
  // shown as '-', and turn 4 keeps pointing at message 9.
  EXPECT_EQ(rows(c, "SELECT seq, IFNULL(after_message_id, '-') FROM chat_turns ORDER BY seq"),
            "1|" + m7 + ",2|-,4|" + m9);
  // The join goes through the new text ids, so it finds step 11 only if its turn_id was rewritten
  // along with the turn's own id.
  EXPECT_EQ(rows(c, "SELECT s.seq, t.seq FROM chat_steps s JOIN chat_turns t ON t.id = s.turn_id"), "11|1");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM chat_steps"), "1");  // the orphan is left out

  const std::string b5 = rows(c, "SELECT id FROM brief_versions WHERE seq = 5");
  EXPECT_TRUE(is_uuid7(b5, "brv_")) << b5;
  // The number 5 becomes the quoted text id of that brief version. In the next two checks 42 stays
  // a number because no such version exists, and the text that isn't JSON comes through unchanged
  // instead of failing the step.
  EXPECT_EQ(rows(c, "SELECT blocks_json FROM messages WHERE seq = 7"), R"({"undo":{"version":")" + b5 + "\"}}");
  EXPECT_EQ(rows(c, "SELECT blocks_json FROM messages WHERE seq = 9"), R"({"undo":{"version":42}})");
  EXPECT_EQ(rows(c, "SELECT blocks_json FROM messages WHERE seq = 10"), "not json");
  EXPECT_FALSE(db::has_table(c, "generator_history").value());
}

// Step 23 replaces full paths with an extension and flags, and sets aside in legacy_paths those
// that the short form can't give back. Step 25 then does the same for project files that lie
// outside the project's folder.
TEST_F(LaterSteps, Steps23And25KeepHashesExtensionsAndRelativePaths) {
  auto c = migrate_to(file(), 22);
  // Each image differs from 'i_here' in one way: another folder, no extension, the uploads folder,
  // an upper-case hash, or a dot in a folder name. The videos and project files add an upper-case
  // extension, NULL paths, a path outside '/f' and one that climbs out with '..'.
  exec(c, std::string(film) + R"sql(
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at)
VALUES ('r', 'p', 'm', '', '{}', 'done', 'user', 'x', 'x'), ('r2', 'p', 'm', '', '{}', 'done', 'user', 'x', 'x');
INSERT INTO images (id, run_id, project_id, idx, path, thumb_path, w, h, hash, created_at) VALUES
  ('i_here', 'r', 'p', 0, '/f/images/ab12.png', '/f/thumbs/ab12.webp', 1, 1, 'ab12', 'x'),
  ('i_moved', 'r', 'p', 1, '/old/images/ab12.png', '/old/thumbs/ab12.webp', 1, 1, 'ab12', 'x'),
  ('i_nodot', 'r', 'p', 2, '/f/images/cd34', '/f/thumbs/cd34.webp', 1, 1, 'cd34', 'x'),
  ('i_upload', 'r', 'p', 3, '/f/uploads/ef56.jpg', '/f/thumbs/ef56.webp', 1, 1, 'ef56', 'x'),
  ('i_upper', 'r', 'p', 4, '/f/images/AB.png', '/f/thumbs/AB.webp', 1, 1, 'AB', 'x'),
  ('i_dotdir', 'r', 'p', 5, '/f.old/images/cd34', '/f/thumbs/cd34.webp', 1, 1, 'cd34', 'x');
INSERT INTO uploads (id, project_id, path, sha256, purpose, created_at, thumb_path) VALUES
  ('u_thumb', 'p', '/f/uploads/cc.png', 'cc', 'reference', 'x', '/f/thumbs/cc.webp'),
  ('u_none', 'p', '/f/uploads/dd.gif', 'dd', 'reference', 'x', NULL);
INSERT INTO videos (id, run_id, project_id, seq, path, poster_path, strip_path, w, h, duration_ms, fps_num,
                    fps_den, playable, bytes, hash, created_at) VALUES
  ('v_mov', 'r', 'p', 1, '/f/videos/aa.MOV', '/f/posters/aa.webp', '/f/strips/aa.webp', 1, 1, 1, 1, 1, 1, 1, 'aa', 'x'),
  ('v_dead', 'r2', 'p', 2, '/f/videos/bb.mp4', NULL, NULL, 1, 1, 1, 1, 1, 0, 1, 'bb', 'x');
INSERT INTO project_files (id, project_id, name, kind, path, text_path, thumb_path, bytes, sha256, created_at) VALUES
  ('f_in', 'p', 'x.pdf', 'pdf', '/f/files/x.pdf', '/f/files/x.txt', NULL, 1, 'ee', 'x'),
  ('f_out', 'p', 'y.pdf', 'pdf', '/elsewhere/y.pdf', NULL, NULL, 1, 'ee', 'x'),
  ('f_up', 'p', 'z.pdf', 'pdf', '../z.pdf', NULL, NULL, 1, 'ee', 'x');
INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, at) VALUES ('m', 'you', 'images', 'i', 'insert', 'x');
)sql");
  migrate_to(c, 23);
  // 'i_dotdir' has an empty extension because the dot in '/f.old' belongs to a folder and not to
  // the file name. Only the image under '/f/uploads' gets in_uploads set.
  EXPECT_EQ(rows(c, "SELECT id, ext, in_uploads FROM images ORDER BY idx"),
            "i_here|png|0,i_moved|png|0,i_nodot||0,i_upload|jpg|1,i_upper|png|0,i_dotdir||0");
  // Path and thumbnail are judged separately: 'i_nodot' loses only its path, while 'i_moved' loses
  // both. 'i_here' and 'i_upload' are absent because their short form is enough, and the NULL
  // paths of 'v_dead' leave no row.
  EXPECT_EQ(rows(c, "SELECT tbl, row_id, col, IFNULL(path, '-') FROM legacy_paths ORDER BY tbl, row_id, col"),
            "images|i_dotdir|path|/f.old/images/cd34,images|i_moved|path|/old/images/ab12.png,images|i_moved|thumb_path|/old/thumbs/ab12.webp,"
            "images|i_nodot|path|/f/images/cd34,"
            "images|i_upper|path|/f/images/AB.png,images|i_upper|thumb_path|/f/thumbs/AB.webp,"
            "videos|v_mov|path|/f/videos/aa.MOV");
  EXPECT_EQ(rows(c, "SELECT id, ext, has_thumb FROM uploads ORDER BY id"), "u_none|gif|0,u_thumb|png|1");
  // The extension keeps its case, MOV, although the same video's full path is set aside as well.
  EXPECT_EQ(rows(c, "SELECT id, ext FROM videos ORDER BY id"), "v_dead|mp4,v_mov|MOV");
  EXPECT_FALSE(db::has_column(c, "images", "path").value());
  EXPECT_FALSE(db::has_column(c, "videos", "poster_path").value());
  // Only the path under '/f' is made relative here. The other two pass through step 23 as they
  // were, and legacy_paths holds nothing for project_files yet.
  EXPECT_EQ(rows(c, "SELECT id, rel_path, IFNULL(rel_text_path, '-') FROM project_files ORDER BY id"),
            "f_in|files/x.pdf|files/x.txt,f_out|/elsewhere/y.pdf|-,f_up|../z.pdf|-");

  migrate_to(c, 25);
  // The climbing path is joined to the project's folder as it stands, giving '/f/../z.pdf' with
  // the '..' still in it.
  EXPECT_EQ(rows(c, "SELECT row_id, col, path FROM legacy_paths WHERE tbl = 'project_files' ORDER BY row_id"),
            "f_out|path|/elsewhere/y.pdf,f_up|path|/f/../z.pdf");
  // A path that was set aside leaves rel_path empty and not NULL: the query wraps only
  // rel_text_path in IFNULL, and the middle field prints as nothing.
  EXPECT_EQ(rows(c, "SELECT id, rel_path, IFNULL(rel_text_path, '-') FROM project_files ORDER BY id"),
            "f_in|files/x.pdf|files/x.txt,f_out||-,f_up||-");
  // The change queued before the upgrade is gone by version 25, and a one-time setting is left
  // behind in its place.
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM sync_outbox"), "0");
  EXPECT_EQ(rows(c, "SELECT value FROM settings WHERE key = 'sweep_skip_once'"), "1");
}

TEST_F(LaterSteps, Step25RefusesAnUpgradeThatLeavesAFullPath) {
  {
    auto c = migrate_to(file(), 24);
    // The extension 'home/x' holds a slash, which is what makes the step refuse this row.
    exec(c, std::string(film) + R"sql(
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at)
VALUES ('r', 'p', 'm', '', '{}', 'done', 'user', 'x', 'x');
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, ext)
VALUES ('i', 'r', 'p', 0, 1, 1, 'ab', 'x', 'home/x');
)sql");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_FALSE(opened);
  // The whole sentence is pinned, with the step's place among all the steps, so adding a step
  // changes this text here and in the test of step 20.
  EXPECT_EQ(*opened.error().text(),
            "Couldn't update your data to this version of Quorvella (step 25 of 37: migration 25: a synced row still "
            "holds a full path (1)).");
  // Opening a bare connection runs no steps, so this sees the file exactly as the failed upgrade
  // left it.
  auto c = db::Connection::open(file(), db::OpenFlags::read_only).value();
  EXPECT_EQ(db::user_version(c).value(), 24);
  EXPECT_FALSE(db::has_column(c, "sync_outbox", "sent_at").value());
}

// Step 27 gives sync cursors an account, and step 33 gives chats and generator settings a user.
// The person is the project's owner where one is recorded and the local user otherwise.
TEST_F(LaterSteps, Steps27And33GiveWhatExistsToItsPerson) {
  auto c = migrate_to(file(), 26);
  // No user_id setting has been added at this point, and the cursor goes to the account 'local'
  // with its value kept.
  exec(c, "INSERT INTO sync_state (project_id, cursor) VALUES ('p', 4);");
  migrate_to(c, 27);
  EXPECT_EQ(rows(c, "SELECT account_id, project_id, cursor FROM sync_state"), "local|p|4");

  migrate_to(c, 32);
  // 'pA' has no role, 'pB' is shared and names its owner, and 'pC' is shared but its owner_json
  // can't be parsed. The queue, version and deferred rows mix chat tables with runs, so the checks
  // can tell which of them the step drops.
  exec(c, R"sql(
INSERT INTO settings (key, value) VALUES ('user_id', 'me');
INSERT INTO projects (id, name, slug, dir, context_path, created_at, role) VALUES
  ('pA', 'A', 'a', '/a', '/a/c.md', 'x', NULL),
  ('pB', 'B', 'b', '/b', '/b/c.md', 'x', 'editor'),
  ('pC', 'C', 'c', '/c', '/c/c.md', 'x', 'viewer');
INSERT INTO project_shares (project_id, account_id, owner_json) VALUES
  ('pB', 'me', '{"user_id":"owner1","email":"o@x"}'), ('pC', 'me', 'oops');
INSERT INTO generator_state (project_id, model_id, updated_at) VALUES ('pA', 'm', 'x'), ('pB', 'm', 'x');
INSERT INTO video_generator_state (project_id, settings_json, updated_at) VALUES ('pB', '{}', 'x');
INSERT INTO conversations (id, project_id, created_at, updated_at) VALUES
  ('cA', 'pA', 'x', 'x'), ('cB', 'pB', 'x', 'x'), ('cC', 'pC', 'x', 'x');
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at) VALUES ('mB', 1, 'cB', 'user', '[]', 'x');
INSERT INTO chat_turns (id, seq, conversation_id, started_at) VALUES ('tB', 1, 'cB', 'x');
INSERT INTO chat_steps (id, seq, turn_id, icon, title, state, at) VALUES ('sB', 1, 'tB', 'think', 't', 'done', 'x');
INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, at, batch_id) VALUES
  ('m1', 'you', 'messages', 'mB', 'insert', 'x', NULL),
  ('m2', 'you', 'messages', 'mB', 'update', 'x', 'bat_1'),
  ('m3', 'you', 'runs', 'r', 'insert', 'x', NULL);
INSERT INTO sync_versions (tbl, row_id, version) VALUES ('chat_steps', 'sB', 3), ('runs', 'r', 4);
INSERT INTO sync_deferred (project_id, seq, change) VALUES
  ('pB', 1, '{"entity":"chat_turns"}'), ('pB', 2, '{"entity":"runs"}'), ('pB', 3, 'not json');
)sql");
  migrate_to(c, 33);
  // 'pB' goes to owner1, read from the share's owner_json, while 'pA' has no share and goes to the
  // user_id in settings.
  EXPECT_EQ(rows(c, "SELECT project_id, user_id FROM generator_state ORDER BY project_id"), "pA|me,pB|owner1");
  EXPECT_EQ(rows(c, "SELECT project_id, user_id FROM video_generator_state"), "pB|owner1");
  // 'cC' shows the fallback: with an unreadable owner the conversation goes to the local user, and
  // the step doesn't fail.
  EXPECT_EQ(rows(c, "SELECT id, user_id FROM conversations ORDER BY id"), "cA|me,cB|owner1,cC|me");
  // The message, turn and step name no project themselves. They take the owner by way of their
  // conversation, 'cB', in project 'pB'.
  EXPECT_EQ(rows(c, "SELECT user_id FROM messages"), "owner1");
  EXPECT_EQ(rows(c, "SELECT user_id FROM chat_turns"), "owner1");
  EXPECT_EQ(rows(c, "SELECT user_id FROM chat_steps"), "owner1");
  // Of the two queued message changes only 'm1', which has no batch_id, is dropped. 'm2' stays
  // because it is already in a batch, and 'm3' because it concerns runs.
  EXPECT_EQ(rows(c, "SELECT mutation_id FROM sync_outbox ORDER BY seq"), "m2,m3");
  EXPECT_EQ(rows(c, "SELECT tbl FROM sync_versions"), "runs");
  // The deferred chat change is dropped. The one for runs stays, and so does the one whose text
  // isn't JSON.
  EXPECT_EQ(rows(c, "SELECT seq FROM sync_deferred ORDER BY seq"), "2,3");
  EXPECT_FALSE(db::has_table(c, "step5_owner").value());
}

// ---- the runner's rules for 35 to 37 ----

TEST_F(LaterSteps, ADatabaseAt35WithoutTheAgentTablesRunsStep35Again) {
  {
    // An earlier form of step 35 that made none of its tables.
    auto c = migrate_to(file(), 34);
    // Setting user_version by hand records step 35 without running it. The tool_calls row is
    // written in the version 34 form to show that running the step again carries old rows over.
    exec(c, "INSERT INTO tool_calls (tool_use_id, project_id, tool, result_json, created_at) "
            "VALUES ('tu', 'p', 'look', '{}', 'x'); PRAGMA user_version = 35;");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto r = opened.value().read();
  EXPECT_EQ(db::user_version(*r).value(), 37);
  EXPECT_TRUE(db::has_table(*r, "agent_chat_state").value());
  // The old row gets an empty chat_id and the state 'done'.
  EXPECT_EQ(rows(*r, "SELECT project_id, chat_id, tool_use_id, state FROM tool_calls"), "p||tu|done");
  EXPECT_TRUE(db::has_column(*r, "notes", "parent_id").value());  // and 36, 37 ran as usual
  EXPECT_TRUE(db::has_column(*r, "scenes", "assignee_id").value());
}

TEST_F(LaterSteps, ADatabaseAt36WithoutTheAgentTablesRunsStep35AgainThen37) {
  {
    auto c = migrate_to(file(), 34);
    // The list of steps counts from 0, so index 35 is the script of step 36. It runs here on a
    // version 34 database that never had step 35, and the version is then set to match.
    exec(c, db::steps()[35] + "PRAGMA user_version = 36;");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto r = opened.value().read();
  EXPECT_EQ(db::user_version(*r).value(), 37);
  // This table comes from step 35 and the column below from step 37, so the open has to go back
  // for one step and on to the other, with 36 already in place.
  EXPECT_TRUE(db::has_table(*r, "agent_turn_journal").value());
  EXPECT_TRUE(db::has_column(*r, "notifications", "node_id").value());
}

TEST_F(LaterSteps, Step36IsOnlyRecordedWhenNotificationsExist) {
  {
    auto c = migrate_to(file(), 35);
    // A notifications table made by hand at version 35 is the sign by which the runner takes step
    // 36 as done. It has no scene_id, which leaves step 37 something to add.
    exec(c, "CREATE TABLE notifications (id TEXT NOT NULL, user_id TEXT NOT NULL, project_id TEXT NOT NULL, "
            "kind TEXT NOT NULL, actor_id TEXT, actor_name TEXT NOT NULL, source TEXT NOT NULL, note_id TEXT NOT NULL, "
            "thread_id TEXT NOT NULL, canvas_id TEXT, image_id TEXT, video_id TEXT, text TEXT NOT NULL, "
            "created_at TEXT NOT NULL, read_at TEXT, PRIMARY KEY (id, user_id));");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto r = opened.value().read();
  EXPECT_EQ(db::user_version(*r).value(), 37);
  EXPECT_FALSE(db::has_column(*r, "notes", "parent_id").value());  // step 36's script did not run
  EXPECT_TRUE(db::has_column(*r, "notifications", "scene_id").value());  // step 37's did
}

// The sign here is the column approved_image_id on canvas_nodes. The version still moves to 37,
// but the script doesn't run.
TEST_F(LaterSteps, Step37IsOnlyRecordedWhenShotsCanAlreadyBeApproved) {
  {
    auto c = migrate_to(file(), 36);
    exec(c, "ALTER TABLE canvas_nodes ADD COLUMN approved_image_id TEXT;");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto r = opened.value().read();
  EXPECT_EQ(db::user_version(*r).value(), 37);
  // Step 37 adds this column when it runs, so its absence shows that only the version was written.
  EXPECT_FALSE(db::has_column(*r, "scenes", "assignee_id").value());
}

TEST_F(LaterSteps, AFailureAtStep20LeavesVersion19AndItsOwnBackup) {
  {
    auto c = migrate_to(file(), 19);
    // The message names a conversation that doesn't exist, which can only be stored with foreign
    // keys off. The check at the end of step 20 counts it as the 1 broken reference in the error.
    exec(c, "PRAGMA foreign_keys = OFF; INSERT INTO messages (conversation_id, role, blocks_json, created_at) "
            "VALUES ('gone', 'user', '[]', 'x');");
  }
  auto failed = quorvella_core::open::open_account(file());
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().text(),
            "Couldn't update your data to this version of Quorvella (step 20 of 37: migration 20 left 1 broken "
            "references).");
  auto c = db::Connection::open(file(), db::OpenFlags::read_only).value();
  EXPECT_EQ(db::user_version(c).value(), 19);
  // The seq column belongs to step 20's new form of the table, so its absence shows that the
  // change to the table was undone together with the version.
  EXPECT_EQ(db::has_column(c, "messages", "seq").value(), false);
  // The backup is made before the first step and stays after the failure. Its name ends in the
  // version the data had then, 19.
  const auto names = quorvella_test::names_in(dir / "backups");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-v19.db")) << names[0];
}

// ---- every open ----

TEST_F(LaterSteps, OpeningACurrentDatabaseWritesNothing) {
  { ASSERT_TRUE(quorvella_core::open::open_account(file())); }
  // Taken after the first open has created the file and its handle has closed, so the bytes
  // compared below are those of a finished database.
  const std::string before = quorvella_test::read_file(file());
  // SQLite changes data_version on a connection when some other connection commits, and its values
  // compare only within one connection. The same watcher must therefore stay open across both
  // readings. It also notices a commit that is still in the log, which comparing the main file's
  // bytes would miss.
  auto watcher = db::Connection::open(file(), db::OpenFlags::read_only).value();
  const auto version_before = watcher.query_value<std::int64_t>("PRAGMA data_version").value();
  {
    auto again = quorvella_core::open::open_account(file());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(watcher.query_value<std::int64_t>("PRAGMA data_version").value(), version_before);
  }
  EXPECT_EQ(quorvella_test::read_file(file()), before);
  // Neither creating the database nor opening it again at the current version makes a backup.
  EXPECT_FALSE(fs::exists(dir / "backups"));
}

TEST_F(LaterSteps, EveryOpenLoadsTheKeptFoldersOfBroughtInFilms) {
  const fs::path old = dir / "old";
  {
    auto c = migrate_to(file(), 37);
    // Only 'p1' is both done and moved to a new folder. 'p2' is still waiting, and 'p3' is
    // unfinished with an old_dir that is the project's present folder.
    exec(c, "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
            "('p1', 'a', 'a', '/new/p1', 'x', 'x'), ('p2', 'b', 'b', '/new/p2', 'x', 'x'), "
            "('p3', 'c', 'c', '" + (old / "same").string() + "', 'x', 'x');"
            "INSERT INTO bring_ins (project_id, account_id, claim_id, state, old_dir, started_at) VALUES "
            "('p1', 'acc', 'clm', 'done', '" + (old / "p1").string() + "', 'x'), "
            "('p2', 'acc', 'clm', 'waiting', '" + (old / "p2").string() + "', 'x'), "
            "('p3', 'acc', 'clm', 'sending', '" + (old / "same").string() + "', 'x');");
  }
  // The opened account is gone by the end of this statement, yet the checks below still get
  // answers: the kept folders live outside the handle.
  ASSERT_TRUE(quorvella_core::open::open_account(file()));
  namespace keep = quorvella_core::bring::keep;
  EXPECT_TRUE(keep::kept(old / "p1"));
  EXPECT_TRUE(keep::kept(old / "p1" / "images" / "x.png"));
  // A doubled or trailing slash names the same folder, so the paths can't be compared as plain
  // text.
  EXPECT_TRUE(keep::kept(fs::path(old.string() + "//p1/")));
  // 'p10' begins with the text 'p1' but is another folder: a match has to end at a whole path
  // component.
  EXPECT_FALSE(keep::kept(old / "p10"));
  EXPECT_FALSE(keep::kept(old / "p2"));
  EXPECT_FALSE(keep::kept(old / "same"));
}

TEST_F(LaterSteps, KeptFoldersThatCannotBeReadNeverFailTheOpen) {
  const fs::path old = dir / "old";
  {
    auto c = migrate_to(file(), 37);
    // A folder stored as bytes, not text, fails the read: nothing of it is kept, nothing is logged,
  // and the open goes on.
    exec(c, "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
            "('p1', 'a', 'a', '/new/p1', 'x', 'x'), ('p2', 'b', 'b', '/new/p2', 'x', 'x');"
            "INSERT INTO bring_ins (project_id, account_id, claim_id, state, old_dir, started_at) VALUES "
            "('p1', 'acc', 'clm', 'done', '" + (old / "p1").string() + "', 'x'), "
            "('p2', 'acc', 'clm', 'done', X'2F6F6C64', 'x');");
  }
  // The capture has to start before the open, since that is when the kept folders are read.
  quorvella_test::LogCapture log;
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The row of 'p1' is sound and would be kept by itself. One unreadable row drops the whole list,
  // not just its own folder.
  EXPECT_FALSE(quorvella_core::bring::keep::kept(old / "p1"));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("kept folders") != std::string::npos; }),
            0);
}

TEST_F(LaterSteps, CamerasAreAdoptedOnceFromThePersonsViews) {
  {
    auto c = migrate_to(file(), 37);
    // Canvas c1 has a view from u1 and one from 'local', c2 has a null view, c3 is deleted and its
    // view is a bare string, and c4 already has a camera in settings.
    exec(c, std::string(film) + R"sql(
INSERT INTO settings (key, value) VALUES ('user_id', 'u1'), ('canvas_camera:u1:c4', '{"kept":true}');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at, deleted_at) VALUES
  ('c1', 'p', NULL, 'x', 'x', NULL);
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES
  ('s2', 'p', 'S02', 'x', 'x'), ('s3', 'p', 'S03', 'x', 'x'), ('s4', 'p', 'S04', 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at, deleted_at) VALUES
  ('c2', 'p', 's2', 'x', 'x', NULL), ('c3', 'p', 's3', 'x', 'x', 'gone'), ('c4', 'p', 's4', 'x', 'x', NULL);
INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES
  ('c1', 'u1', '{"view":{"x":1,"zoom":2},"inbox":true}'),
  ('c1', 'local', '{"view":{"x":9}}'),
  ('c2', 'u1', '{"view":null}'),
  ('c3', 'u1', '{"view":"far"}'),
  ('c4', 'u1', '{"view":{"x":4}}');
)sql");
  }
  ASSERT_TRUE(quorvella_core::open::open_account(file()));
  {
    auto c = db::Connection::open(file(), db::OpenFlags::read_write_create).value();
    // Only the "view" part is copied, so "inbox" is left out, and the view of 'local' is ignored.
    // The null view adds no key, the deleted canvas still gets one, and c4 keeps the camera it
    // had. The pattern also matches canvas_cameras_here, which sorts last because ':' comes before
    // 's'.
    EXPECT_EQ(rows(c, "SELECT key, value FROM settings WHERE key GLOB 'canvas_camera*' ORDER BY key"),
              R"(canvas_camera:u1:c1|{"x":1,"zoom":2},canvas_camera:u1:c3|"far",canvas_camera:u1:c4|{"kept":true},)"
              "canvas_cameras_here|1");
    // Removing one adopted camera gives the next open something to put back if it adopted again.
    // With canvas_cameras_here already set, it must not.
    exec(c, "DELETE FROM settings WHERE key = 'canvas_camera:u1:c1'");
  }
  ASSERT_TRUE(quorvella_core::open::open_account(file()));
  auto c = db::Connection::open(file(), db::OpenFlags::read_only).value();
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM settings WHERE key = 'canvas_camera:u1:c1'"), "0");  // once only
}

}  // namespace
