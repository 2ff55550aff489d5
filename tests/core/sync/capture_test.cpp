// The capture triggers: generated from the registry, compared before they are replaced, and
// what they write into the outbox.
#include "core/sync/capture.hpp"

#include <gtest/gtest.h>

#include "tests/core/sync/outbox_fixture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace qs = quorvella_schema;
namespace sync = quorvella_core::sync;
using quorvella_core::Result;
using quorvella_test::exec;
using quorvella_test::rows;

// SQLite raises this number whenever the schema changes, so two equal readings show that no table,
// index or trigger was created or dropped in between.
std::int64_t schema_version(const db::Connection& c) { return c.query_value<std::int64_t>("PRAGMA schema_version").value(); }

// A schema change without a registry change fails here.
TEST(Capture, EveryRegistryColumnListIsItsTable) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  // Builds one string per table, such as "id TEXT NOT NULL,...", in the registry's order. The
  // query below gives the same form in the table's own order, so a difference in name, type, NOT
  // NULL or position fails the comparison.
  for (const qs::Synced& t : qs::tables()) {
    std::string registry;
    for (const qs::ColumnDef& c : qs::columns(t.name)) {
      registry += fmt::format("{}{} {}{}", registry.empty() ? "" : ",", c.name, c.sql_type, c.not_null ? " NOT NULL" : "");
    }
    // rows() joins rows with commas and columns with "|", and shows NULL as "-"; the expected
    // strings in the tests below use the same form. "notnull" is quoted because it is also an SQL
    // keyword.
    EXPECT_EQ(rows(*d.read(), fmt::format("SELECT name || ' ' || type || IIF(\"notnull\", ' NOT NULL', '') "
                                          "FROM pragma_table_info('{}') ORDER BY cid",
                                          t.name)),
              registry)
        << t.name;
  }
}

// Opens the same file three times. Each block closes its database before the next opening, so
// every opening compares the triggers it finds in the file with those it would generate.
TEST(Capture, OpeningAgainRunsNoDdlAndAChangedTableGetsNewTriggers) {
  quorvella_test::TempDir dir;
  const auto file = dir / "quorvella.db";
  std::int64_t version;
  std::vector<std::string> names;
  {
    db::Db d = quorvella_test::open_db(file);
    version = schema_version(*d.conn());
    names = sync::installed(*d.conn()).value();
  }
  // Each synced table has three triggers, ending in "_ai", "_au" and "_ad" for insert, update and
  // delete. The names come sorted, so the first one is a delete trigger.
  ASSERT_EQ(names.size(), 3 * qs::tables().size());
  EXPECT_EQ(names.front(), "sync_brief_versions_ad");
  {
    db::Db d = quorvella_test::open_db(file);
    EXPECT_EQ(schema_version(*d.conn()), version);
    // In LIKE a bare "_" matches any one character; the escape makes it a literal underscore.
    EXPECT_EQ(rows(*d.read(), "SELECT name FROM sqlite_master WHERE name LIKE 'outbox\\_%' ESCAPE '\\' ORDER BY name"),
              "outbox_batch,outbox_canvas_views,outbox_user_settings");

    // A column added behind the registry's back, a stray "sync_" trigger and one of another name.
    exec(*d.conn(),
         "ALTER TABLE scenes ADD COLUMN mood TEXT;"
         "CREATE TRIGGER sync_old_thing AFTER INSERT ON settings BEGIN SELECT 1; END;"
         "CREATE TRIGGER keep_me AFTER INSERT ON settings BEGIN SELECT 1; END;");
  }
  db::Db d = quorvella_test::open_db(file);
  // The same names as at first: the stray "sync_old_thing" was not left among them.
  EXPECT_EQ(sync::installed(*d.conn()).value(), names);
  // The registry knows nothing of "mood", so finding it here shows that the triggers take their
  // columns from the table as it is in the database.
  EXPECT_NE(d.read()->query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'sync_scenes_au'")
                .value()
                .find("mood"),
            std::string::npos);
  quorvella_test::seed_film(d);
  // The origin decides whether a write is recorded: changes made as "you" reach the outbox, while
  // those made as "pull" don't. Hence the tests below add their starting rows as "pull".
  sync::as_origin(sync::you, [&] { exec(*d.conn(), "UPDATE scenes SET mood = 'dark'"); });
  // An entry reads table, row id, operation, changed columns as JSON, film.
  EXPECT_EQ(quorvella_test::outbox_after(d), "scenes|scn_a|update|{\"mood\":\"dark\"}|prj_a");

  ASSERT_TRUE(sync::drop_triggers(*d.conn()));
  EXPECT_TRUE(sync::installed(*d.conn()).value().empty());
  // Dropping goes by what belongs to capture, so a trigger with another name on the same database
  // survives.
  EXPECT_EQ(rows(*d.read(), "SELECT name FROM sqlite_master WHERE type = 'trigger'"), "keep_me");
}

// SQLite refuses to drop a column that a trigger still uses, so the notes triggers have to go
// before project_id does.
TEST(Capture, AFailedInstallKeepsThePreviousTriggers) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  // notes' film rule needs project_id; without it the install fails after replacing scenes'.
  exec(*d.conn(),
       "DROP TRIGGER sync_notes_ai; DROP TRIGGER sync_notes_au; DROP TRIGGER sync_notes_ad;"
       "ALTER TABLE notes DROP COLUMN project_id; ALTER TABLE scenes ADD COLUMN mood TEXT");
  // Taken after the three notes triggers were dropped, so this shorter list is the state that the
  // failed install has to bring back.
  const auto before = sync::installed(*d.conn()).value();
  auto r = sync::install_triggers(*d.conn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sync: which project is a notes row in? (sync::project_of)");
  EXPECT_EQ(sync::installed(*d.conn()).value(), before);
  // Comparing names alone would miss a trigger replaced under the same name. The text without
  // "mood" shows that the scenes trigger is the old one again, so the install is all or nothing.
  EXPECT_EQ(d.read()->query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'sync_scenes_au'")
                .value()
                .find("mood"),
            std::string::npos);

  // An unknown table is an error and not an empty column list.
  auto missing = sync::columns(*d.conn(), "no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "sync: no table no_such_table");
}

// Each kind of row names its own key and finds its film: its own id, its own column, or a
// parent one or two rows up. The rows sit in a second film so that a wrong film shows.
TEST(Capture, EachKindOfRowNamesItsKeyAndItsFilm) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  quorvella_test::seed_film(d);
  // Added as "pull" so that these rows leave no outbox entries of their own. They form chains:
  // step_b leads to turn_b, then chat_b, then prj_b, and vnote_b leads through vid_b to prj_b.
  sync::as_origin(sync::pull, [&] {
    exec(*d.conn(),
         "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
         "VALUES ('prj_b', 'B', 'b', '/films/b', '/films/b/context.md', 't0');"
         "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_b', 'prj_b', 't', 't');"
         "INSERT INTO canvas_views (canvas_id, user_id) VALUES ('cnv_b', 'u1');"
         "INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, text, created_at) "
         "VALUES ('ntf_b', 'u1', 'prj_b', 'note', 'A', 'canvas', 'hi', 't');"
         "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) "
         "VALUES ('chat_b', 'prj_b', 't', 't', 'u1');"
         "INSERT INTO chat_turns (id, seq, conversation_id, started_at, user_id) VALUES ('turn_b', 1, 'chat_b', 't', 'u1');"
         "INSERT INTO chat_steps (id, seq, turn_id, icon, title, state, at, user_id) "
         "VALUES ('step_b', 1, 'turn_b', 'i', 'Step', 'done', 't', 'u1');"
         "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at) "
         "VALUES ('run_b', 'prj_b', 'm', 'p', '{}', 'done', 'user', 't', 't');"
         "INSERT INTO run_references (run_id, position, image_id) VALUES ('run_b', 0, 'img_x');"
         "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, created_at) "
         "VALUES ('vid_b', 'run_b', 'prj_b', 1, 2, 2, 40, 25, 1, 1, 'h', 't');"
         "INSERT INTO video_notes (id, video_id, frame, text, author, created_at, updated_at) "
         "VALUES ('vnote_b', 'vid_b', 0, 'hi', 'me', 't', 't');"
         "INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'theme', 'dark');");
  });
  // A key of one column is written plainly, a key of several as a JSON array with numbers
  // unquoted, as in ["run_b",0]. The first statement needs its WHERE because prj_a is in the table
  // too. user_settings belongs to no film, so its project is NULL, shown as "-".
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE projects SET name = 'B2' WHERE id = 'prj_b'", "projects|prj_b|prj_b"},
      {"UPDATE notifications SET read_at = 't1'", "notifications|[\"ntf_b\",\"u1\"]|prj_b"},
      {"UPDATE chat_turns SET ended_at = 't1'", "chat_turns|[\"turn_b\",\"u1\"]|prj_b"},
      {"UPDATE chat_steps SET title = 'Done'", "chat_steps|[\"step_b\",\"u1\"]|prj_b"},
      {"UPDATE video_notes SET text = 'ho'", "video_notes|vnote_b|prj_b"},
      {"UPDATE canvas_views SET state_json = '{\"z\":1}'", "canvas_views|[\"cnv_b\",\"u1\"]|prj_b"},
      {"UPDATE run_references SET role = 'start'", "run_references|[\"run_b\",0]|prj_b"},
      {"UPDATE user_settings SET value = 'light'", "user_settings|[\"u1\",\"theme\"]|-"},
      // A delete finds its film through the parent as it was.
      {"DELETE FROM chat_steps", "chat_steps|[\"step_b\",\"u1\"]|prj_b"},
  };
  for (auto [sql, entry] : cases) {
    // Taken before each statement, so that the query below sees only the entries this case added.
    const int seq = quorvella_test::last_seq(d);
    sync::as_origin(sync::you, [&] { exec(*d.conn(), sql); });
    EXPECT_EQ(rows(*d.read(), "SELECT tbl, row_id, project_id FROM sync_outbox WHERE seq > " + std::to_string(seq)),
              entry)
        << sql;
  }
}

// Each case runs its statements under "you" and expects the outbox entries they add.
struct Case {
  const char* what;
  const char* sql;
  // The entries in the form outbox_after gives them, joined with commas in the order written; an
  // empty string means that the statements must record nothing.
  const char* entries;
};

TEST(Capture, WhatTheTriggersWrite) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  quorvella_test::seed_film(d);
  // Rows that later cases refer to, added without filling the outbox.
  sync::as_origin(sync::pull, [&] {
    exec(*d.conn(),
         "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at) "
         "VALUES ('run_a', 'prj_a', 'm', 'p', '{}', 'done', 'user', 't', 't');"
         "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) "
         "VALUES ('cnv_chat', 'prj_a', 't', 't', 'u1');"
         "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) "
         "VALUES ('msg_a', 1, 'cnv_chat', 'user', '[]', 't', 'u1');"
         "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) "
         "VALUES ('note_a', 'prj_a', 'cnv_a', 0, 0, 'hi', 'me', 't', 't');");
  });
  // The cases share one database and build on each other, so their order matters: "the same value
  // again" records nothing only because the case before it already set the title to "Night". An
  // update lists just the columns whose value really changed, while an insert lists all captured
  // columns, including defaults such as frame_aspect and NULLs. Local columns such as updated_at,
  // dir and account_id appear in neither.
  const Case cases[] = {
      {"a local column alone", "UPDATE scenes SET updated_at = 't9'", ""},
      {"one column", "UPDATE scenes SET title = 'Night', updated_at = 't9'", "scenes|scn_a|update|{\"title\":\"Night\"}|prj_a"},
      {"the same value again", "UPDATE scenes SET title = 'Night'", ""},
      {"a column set to NULL", "UPDATE scenes SET assignee_id = 'u'; UPDATE scenes SET assignee_id = NULL",
       "scenes|scn_a|update|{\"assignee_id\":\"u\"}|prj_a,scenes|scn_a|update|{\"assignee_id\":null}|prj_a"},
      {"a soft delete", "UPDATE scenes SET deleted_at = 't5'", "scenes|scn_a|update|{\"deleted_at\":\"t5\"}|prj_a"},
      {"an insert leaves this computer's own columns out",
       "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
       "VALUES ('prj_b', 'B', 'b', '/films/b', '/films/b/context.md', 't', 'acc')",
       "projects|prj_b|insert|{\"id\":\"prj_b\",\"name\":\"B\",\"slug\":\"b\",\"created_at\":\"t\",\"frame_aspect\":"
       "\"16:9\",\"deleted_at\":null,\"workspace_id\":null}|prj_b"},
      {"a key of two columns, a number among them",
       "INSERT INTO run_references (run_id, position, image_id) VALUES ('run_a', 0, 'img_x')",
       "run_references|[\"run_a\",0]|insert|{\"run_id\":\"run_a\",\"position\":0,\"image_id\":\"img_x\","
       "\"upload_id\":null,\"variant_id\":null,\"role\":\"ref\"}|prj_a"},
      {"a person's row outside films", "INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'theme', 'dark')",
       "user_settings|[\"u1\",\"theme\"]|insert|{\"user_id\":\"u1\",\"key\":\"theme\",\"value\":\"dark\"}|-"},
      {"binary as upper-case hexadecimal, JSON text as a string",
       "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, thumbhash) "
       "VALUES ('img_a', 'run_a', 'prj_a', 0, 1, 1, 'ab', 't', x'0aff');"
       "UPDATE images SET thumbhash = NULL; UPDATE runs SET settings_json = '{\"a\":1}'",
       "images|img_a|insert|{\"id\":\"img_a\",\"run_id\":\"run_a\",\"project_id\":\"prj_a\",\"idx\":0,\"w\":1,\"h\":1,"
       "\"hash\":\"ab\",\"liked\":0,\"liked_at\":null,\"created_at\":\"t\",\"hidden_at\":null,\"scene_id\":null,"
       "\"thumbhash\":\"0AFF\",\"ext\":\"\"}|prj_a,"
       "images|img_a|update|{\"thumbhash\":null}|prj_a,"
       "runs|run_a|update|{\"settings_json\":\"{\\\"a\\\":1}\"}|prj_a"},
      {"a delete takes its film through the parent", "DELETE FROM messages WHERE id = 'msg_a'",
       "messages|[\"msg_a\",\"u1\"]|delete|-|prj_a"},
  };
  for (const Case& c : cases) {
    const int seq = quorvella_test::last_seq(d);
    sync::as_origin(sync::you, [&] { exec(*d.conn(), c.sql); });
    EXPECT_EQ(quorvella_test::outbox_after(d, seq), c.entries) << c.what;
  }

  // A key never changes under capture: the statement fails and changes nothing.
  auto moved = sync::as_origin(sync::you, [&] { return d.conn()->exec("UPDATE notes SET id = 'note_b'"); });
  // The refusal comes from inside the database while the statement runs, so the whole UPDATE is
  // undone and the row keeps its id.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "database: sync: the id of a notes row can't change");
  EXPECT_EQ(rows(*d.read(), "SELECT id FROM notes"), "note_a");
  // A pulled change may move it.
  sync::as_origin(sync::pull, [&] { exec(*d.conn(), "UPDATE notes SET id = 'note_b'"); });
  EXPECT_EQ(rows(*d.read(), "SELECT id FROM notes"), "note_b");
}

// The two merging tables keep one unsent entry per row; sent entries are never touched.
TEST(Capture, MergingTablesKeepOneUnsentEntryPerRow) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  quorvella_test::seed_film(d);
  // Runs one statement as "you", so that it is captured.
  auto you = [&](const std::string& sql) { sync::as_origin(sync::you, [&] { exec(*d.conn(), sql); }); };
  // Shows all entries, oldest first, with sent_at last: "-" there marks an entry not sent yet.
  auto outbox = [&] { return rows(*d.read(), "SELECT op, changed, sent_at FROM sync_outbox ORDER BY seq"); };

  you("INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'k', 'a')");
  you("UPDATE user_settings SET value = 'b'");
  you("UPDATE user_settings SET value = 'c'");
  // Three writes leave one entry. It stays an insert, because the row itself was never sent, and
  // carries the latest value "c".
  EXPECT_EQ(outbox(), "insert|{\"user_id\":\"u1\",\"key\":\"k\",\"value\":\"c\"}|-");
  you("DELETE FROM user_settings");
  EXPECT_EQ(outbox(), "");  // never sent, so nothing to tell

  you("INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_a', 'u1', '{}')");
  // Marks the entry as sent by hand. From here on it must stay as it is, and later writes need an
  // entry of their own.
  exec(*d.conn(), "UPDATE sync_outbox SET sent_at = 't1', batch_id = 'bat_1'");
  you("UPDATE canvas_views SET state_json = '{\"z\":1}'");
  you("UPDATE canvas_views SET state_json = '{\"z\":2}'");
  const std::string sent = "insert|{\"canvas_id\":\"cnv_a\",\"user_id\":\"u1\",\"state_json\":\"{}\"}|t1";
  // The second update went into the unsent entry made by the first, so only "z":2 is left. In
  // contrast to scenes, the entry holds the full row with its key columns and not just what
  // changed.
  EXPECT_EQ(outbox(), sent + ",update|{\"canvas_id\":\"cnv_a\",\"user_id\":\"u1\",\"state_json\":\"{\\\"z\\\":2}\"}|-");
  you("DELETE FROM canvas_views");
  // The delete takes the place of the unsent update. It can't simply vanish like the one above,
  // because the insert was already sent.
  EXPECT_EQ(outbox(), sent + ",delete|-|-");
  you("INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_a', 'u1', '{\"z\":3}')");
  // Adding the row again replaces the unsent delete with an update and not an insert, since the
  // insert that was sent still stands.
  EXPECT_EQ(outbox(), sent + ",update|{\"canvas_id\":\"cnv_a\",\"user_id\":\"u1\",\"state_json\":\"{\\\"z\\\":3}\"}|-");

  // Other rows of the same table keep their own entries.
  you("INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_a', 'u2', '{}')");
  // The same canvas with another user is another key, so u2 gets its own insert and the entry of
  // u1 is left as it was.
  EXPECT_EQ(rows(*d.read(), "SELECT row_id, op FROM sync_outbox WHERE sent_at IS NULL ORDER BY seq"),
            "[\"cnv_a\",\"u1\"]|update,[\"cnv_a\",\"u2\"]|insert");
}

TEST(Capture, UndoBasesAndTheFilmsOutboxCheck) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  quorvella_test::seed_film(d);
  EXPECT_TRUE(sync::project_outbox_empty(d, "prj_a").value());
  sync::as_origin(sync::pull, [&] {
    exec(*d.conn(),
         "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) VALUES "
         "('note_a', 'prj_a', 'cnv_a', 0, 0, 'a', 'me', 't', 't'), ('note_b', 'prj_a', 'cnv_a', 0, 0, 'b', 'me', 't', 't');"
         "INSERT INTO sync_versions (tbl, row_id, version) VALUES ('notes', 'note_a', 7), ('notes', 'note_b', 8);");
  });
  // Leaves an unsent entry for note_b that belongs to a different mutation than the undo below.
  sync::as_origin(sync::you, [&] { exec(*d.conn(), "UPDATE notes SET text = 'b2' WHERE id = 'note_b'"); });
  auto undo = sync::as_origin(sync::you, [&] {
    // begin gives the mutation an id, the writes are recorded under it, and cas then fills in base
    // versions for the entries of that id. All three share one transaction, and a failed step
    // returns early with its error.
    return d.atomic([&](db::Tx& tx) -> Result<int> {
      BOOST_OUTCOME_TRY(auto id, sync::begin(tx.connection(), sync::you));
      BOOST_OUTCOME_TRY(tx.connection().exec("UPDATE notes SET text = 'undone'; UPDATE scenes SET title = 't'"));
      return sync::cas(tx.connection(), id);
    });
  });
  ASSERT_TRUE(undo) << undo.error().to_string();
  // The count is of entries that got a base: note_a alone, with the 7 from sync_versions. The
  // stored version 8 of note_b is not used.
  EXPECT_EQ(undo.value(), 1);  // note_b has another mutation's entry; scenes never get a base
  EXPECT_EQ(rows(*d.read(), "SELECT tbl, row_id, base_version FROM sync_outbox ORDER BY seq"),
            "notes|note_b|-,notes|note_a|7,notes|note_b|-,scenes|scn_a|-");
  // The film now has entries that aren't sent, so the check that held at the start no longer does.
  EXPECT_FALSE(sync::project_outbox_empty(d, "prj_a").value());

  // A person's own rows in a film do not count.
  exec(*d.conn(), "DELETE FROM sync_outbox");
  sync::as_origin(sync::you, [&] {
    exec(*d.conn(), "INSERT INTO conversations (id, project_id, created_at, updated_at) VALUES ('c', 'prj_a', 't', 't')");
  });
  // Shows that the insert really was recorded; otherwise the check below would pass merely because
  // the outbox is empty.
  EXPECT_EQ(rows(*d.read(), "SELECT tbl FROM sync_outbox"), "conversations");
  EXPECT_TRUE(sync::project_outbox_empty(d, "prj_a").value());
}

}  // namespace
