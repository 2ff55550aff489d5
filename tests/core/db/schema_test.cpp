// The schema after every step, whatever version a database starts from: against a golden copy
// of sqlite_master, and table by table against the columns, keys, checks and indexes the steps
// make, beside the program's own indexes made at every open.
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "tests/support/command.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
using quorvella_core::Result;
using quorvella_core::success;

// Lets SQL laid out over several lines be compared with SQL on one line. Each run of blanks, tabs
// and line ends becomes one space, so " a \n  b " becomes "a b". Quoted text gets no special
// treatment, and nothing is added or removed next to brackets: "( a" and "(a" stay different.
std::string collapse(std::string_view sql) {
  std::string out;
  bool space = false;
  for (char ch : sql) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      space = true;
      continue;
    }
    // The space is written only once another character follows, and only if something came before
    // it. That drops whitespace at the start, and at the end, where the loop finishes with `space`
    // still set.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// sqlite_master as the migration steps leave it, one line per object. The views and triggers
// made at each open, and the outbox's per-table indexes, are their installers' and left out.
std::string normalised_schema(const db::Connection& c) {
  std::string out;
  // In LIKE an underscore matches any character, so it is escaped to mean itself; the backslash is
  // doubled for C++. outbox_batch is let back in by name, because a step makes it although it
  // shares the prefix. The sort gives a fixed order whatever order the objects were created in.
  auto r = c.for_each(
      "SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master "
      "WHERE type IN ('table', 'index') AND (name NOT LIKE 'outbox\\_%' ESCAPE '\\' OR name = 'outbox_batch') "
      "ORDER BY type, name",
      [&](const db::Row& row) -> Result<void> {
        // One object per line, for example "table|settings|settings|CREATE TABLE ...". The indexes
        // SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL, so their line ends with
        // the bar; without the IFNULL their text would be NULL.
        out += row.text(0) + "|" + row.text(1) + "|" + row.text(2) + "|" + collapse(row.text(3)) + "\n";
        return success();
      });
  // A failed query is reported but the text gathered so far is still returned, so the caller's
  // comparison will normally fail as well.
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// Opens the file the way the program does, which runs the steps still due and then the installers,
// and reads the schema through the writer. The result is plain text and stays valid after the
// database is closed on return.
std::string schema_after_opening(const fs::path& file) {
  auto opened = quorvella_core::open::open_account(file);
  EXPECT_TRUE(opened) << opened.error().to_string();
  // Without this, `value()` would be asked of a failed open. The empty text makes the caller's
  // comparison with the golden schema fail, so a loop over several versions goes on to the next
  // one.
  if (!opened) return {};
  return normalised_schema(*opened.value().conn());
}

// Points into the source tree, not the build or a temporary directory, so that a rewritten copy
// shows up as a change to the checked-in file.
const fs::path golden = fs::path(quorvella_test::paths::source_dir) / "tests/core/db/schema.golden";

// A step that works on a new database can still leave a different schema on an old one, for
// example by adding columns in another order. Here a new file is compared with the stored text
// first, then databases stopped at chosen versions are opened and must give the same text.
TEST(Schema, EveryStartingVersionEndsAtTheGoldenSchema) {
  quorvella_test::TempDir dir;
  const std::string fresh = schema_after_opening(dir / "new.db");
  // With the variable set, the golden file is replaced before it is read, so the first comparison
  // holds by construction. The loop below still tests something then: the upgraded databases must
  // match the new one. Without it the file is only read.
  if (std::getenv("QUORVELLA_WRITE_GOLDEN") != nullptr) quorvella_test::write_file(golden, fresh);
  const std::string expected = quorvella_test::read_file(golden);
  EXPECT_EQ(fresh, expected);

  // Each version gets its own file. `migrate_to` stops there and its connection is closed at the
  // end of the block, so the open below finds an ordinary older database: from 36 only step 37 is
  // left, from 1 all the steps after the first. After adding a step, consider a start just before
  // it.
  for (std::int64_t v : {1, 5, 6, 12, 19, 20, 24, 29, 34, 36}) {
    const fs::path file = dir / ("v" + std::to_string(v) + ".db");
    { auto c = quorvella_test::migrate_to(file, v); }
    // An EXPECT, not an ASSERT, so one run names every starting version that ends differently
    // instead of only the first.
    EXPECT_EQ(schema_after_opening(file), expected) << "from version " << v;
  }
}

// ---- table by table ----

std::string joined(const db::Connection& c, const std::string& sql, const std::string& arg) {
  // The query must have one ?1, which gets `arg`, and only its first column is read. Its ORDER BY
  // decides the order of the text, so callers that compare with a fixed string have to sort. No
  // rows give an empty string, which is how the table list states "none".
  std::string out;
  auto r = c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        // The separator goes before each item but the first, so there is none to strip at the end.
        // The expected strings use the same comma and space.
        if (!out.empty()) out += ", ";
        out += row.text(0);
        return success();
      },
      arg);
  // A failed query fails the test here, and what was gathered until then is returned, so that the
  // caller can go on to its other comparisons.
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// One entry per column in declared order, such as "position INTEGER NOT NULL DEFAULT 0". Joining a
// NULL gives NULL in SQL, so the IFNULL makes the DEFAULT part vanish for a column without one.
// The number after PK is the place within the key: in tool_calls project_id is PK1, chat_id PK2
// and tool_use_id PK3. A column added by a later step appears at the end, whatever its meaning.
std::string columns_of(const db::Connection& c, const std::string& t) {
  // NOT NULL is shown only where SQLite reports it. In an ordinary table a text primary key
  // doesn't imply it, which is why projects lists "id TEXT PK1" but user_settings lists "user_id
  // TEXT NOT NULL PK1". Defaults appear as written in the SQL, quotes included.
  return joined(c,
                "SELECT name || ' ' || type || IIF(\"notnull\", ' NOT NULL', '') || "
                "IFNULL(' DEFAULT ' || dflt_value, '') || IIF(pk > 0, ' PK' || pk, '') FROM pragma_table_info(?1) "
                "ORDER BY cid",
                t);
}

std::string foreign_keys_of(const db::Connection& c, const std::string& t) {
  return joined(c,
                "SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ')' || IIF(on_delete = 'CASCADE', ' cascade', '') "
                "FROM pragma_foreign_key_list(?1) ORDER BY \"from\"",
                t);
}

// Origin 'u' picks the indexes SQLite made for UNIQUE constraints, leaving out those of primary
// keys ('pk') and of CREATE INDEX ('c'). Columns of one constraint are joined with + in key order,
// so UNIQUE (run_id, idx) on images reads "run_id+idx". The inner query sorts by seqno first so
// that `group_concat` takes the columns in that order.
std::string uniques_of(const db::Connection& c, const std::string& t) {
  return joined(c,
                "SELECT (SELECT group_concat(name, '+') FROM (SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) "
                "FROM pragma_index_list(?1) l WHERE l.origin = 'u' ORDER BY 1",
                t);
}

// The expected shape of one table, in exactly the text the helpers above produce, so a difference
// in spacing or order counts as a failure. An empty string means that the table has no such keys
// or constraints.
struct Table {
  const char* name;
  // In the format of `columns_of`, in declared order: type, NOT NULL, DEFAULT, then PK with its
  // place in the key.
  const char* columns;
  // In the format of `foreign_keys_of`, sorted by column name rather than by place in the table.
  const char* foreign_keys;
  const char* uniques;  // UNIQUE constraints of the table itself
  // Only the text between the brackets of CHECK (...), on one line with single spaces, because it
  // is searched for in collapsed SQL. Their number counts too: a CHECK left out of this list fails
  // the test.
  std::vector<const char*> checks;
};

// The list is built on the first call and shared from then on, so the reference stays valid for
// the whole run. The order of the entries carries no meaning; the names must be distinct, because
// the test counts them as a set. A step that adds a column, key, constraint or table needs its
// entry changed here as well as the golden file.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"projects",
       "id TEXT PK1, name TEXT NOT NULL, slug TEXT NOT NULL, dir TEXT NOT NULL, context_path TEXT NOT NULL, "
       "context_hash TEXT, context_version INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
       "frame_aspect TEXT NOT NULL DEFAULT '16:9', account_id TEXT, deleted_at TEXT, role TEXT, workspace_id TEXT",
       "", "slug", {}},
      {"scenes",
       "id TEXT PK1, project_id TEXT NOT NULL, code TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'scene', "
       "position INTEGER NOT NULL DEFAULT 0, parent_id TEXT, locked_image_id TEXT, deleted_at TEXT, "
       "code_provisional INTEGER NOT NULL DEFAULT 0, assignee_id TEXT, assignee_name TEXT, assigned_by TEXT, "
       "assigned_at TEXT",
       "project_id->projects(id) cascade", "", {}},
      {"settings", "key TEXT PK1, value TEXT NOT NULL", "", "", {}},
      {"user_settings", "user_id TEXT NOT NULL PK1, key TEXT NOT NULL PK2, value TEXT NOT NULL", "", "", {}},
      {"events",
       "id INTEGER PK1, project_id TEXT, ts TEXT NOT NULL, kind TEXT NOT NULL, ref_id TEXT, "
       "data_json TEXT NOT NULL DEFAULT '{}'",
       "", "", {}},
      {"workspaces",
       "account_id TEXT NOT NULL PK1, id TEXT NOT NULL PK2, name TEXT NOT NULL, role TEXT NOT NULL, "
       "people INTEGER NOT NULL DEFAULT 0, changed TEXT, position INTEGER NOT NULL DEFAULT 0",
       "", "", {}},
      {"project_shares", "project_id TEXT PK1, account_id TEXT NOT NULL, owner_json TEXT, ended_at TEXT", "", "", {}},
      {"runs",
       "id TEXT PK1, project_id TEXT NOT NULL, model_id TEXT NOT NULL, prompt TEXT NOT NULL, "
       "settings_json TEXT NOT NULL, status TEXT NOT NULL, fal_request_id TEXT, fal_status_url TEXT, "
       "fal_response_url TEXT, fal_cancel_url TEXT, result_json TEXT, est_cost_usd REAL, "
       "auto_started INTEGER NOT NULL DEFAULT 0, status_note TEXT, error TEXT, origin TEXT NOT NULL, "
       "tool_use_id TEXT, retry_of TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, intent_id TEXT, "
       "resolved_prompt TEXT, scene_id TEXT, conversation_id TEXT, source TEXT NOT NULL DEFAULT 'generated', "
       "hidden_at TEXT, added_from TEXT, sent_at TEXT, sent_body_json TEXT, media TEXT NOT NULL DEFAULT 'image', "
       "batch_id TEXT, frame_of_video_id TEXT, frame_index INTEGER, frame_ms INTEGER",
       "frame_of_video_id->videos(id), project_id->projects(id) cascade, scene_id->scenes(id)", "tool_use_id",
       {"origin IN ('user', 'assistant')", "source IN ('generated', 'added')",
        "added_from IN ('computer', 'pasted', 'chat')", "media IN ('image', 'video')"}},
      {"run_references",
       "run_id TEXT NOT NULL PK1, position INTEGER NOT NULL PK2, image_id TEXT, upload_id TEXT, variant_id TEXT, "
       "role TEXT NOT NULL DEFAULT 'ref'",
       "run_id->runs(id) cascade", "", {"role IN ('ref', 'start', 'end')"}},
      {"images",
       "id TEXT PK1, run_id TEXT NOT NULL, project_id TEXT NOT NULL, idx INTEGER NOT NULL, w INTEGER NOT NULL, "
       "h INTEGER NOT NULL, hash TEXT NOT NULL, liked INTEGER NOT NULL DEFAULT 0, liked_at TEXT, "
       "created_at TEXT NOT NULL, hidden_at TEXT, scene_id TEXT, thumbhash BLOB, ext TEXT NOT NULL DEFAULT '', "
       "in_uploads INTEGER NOT NULL DEFAULT 0",
       "project_id->projects(id) cascade, run_id->runs(id) cascade, scene_id->scenes(id)", "run_id+idx", {}},
      {"uploads",
       "id TEXT PK1, project_id TEXT NOT NULL, sha256 TEXT NOT NULL, purpose TEXT NOT NULL, "
       "created_at TEXT NOT NULL, w INTEGER, h INTEGER, thumbhash BLOB, ext TEXT NOT NULL DEFAULT '', "
       "has_thumb INTEGER NOT NULL DEFAULT 1",
       "project_id->projects(id) cascade", "", {"purpose IN ('discussion', 'reference')"}},
      {"videos",
       "id TEXT PK1, run_id TEXT NOT NULL, project_id TEXT NOT NULL, scene_id TEXT, seq INTEGER NOT NULL, "
       "w INTEGER NOT NULL, h INTEGER NOT NULL, duration_ms INTEGER NOT NULL, fps_num INTEGER NOT NULL, "
       "fps_den INTEGER NOT NULL, has_audio INTEGER NOT NULL DEFAULT 0, codec TEXT NOT NULL DEFAULT '', "
       "playable INTEGER NOT NULL DEFAULT 1, bytes INTEGER NOT NULL, hash TEXT NOT NULL, "
       "liked INTEGER NOT NULL DEFAULT 0, liked_at TEXT, hidden_at TEXT, created_at TEXT NOT NULL, "
       "seq_provisional INTEGER NOT NULL DEFAULT 0, ext TEXT NOT NULL DEFAULT 'mp4'",
       "project_id->projects(id), run_id->runs(id), scene_id->scenes(id)", "run_id", {}},
      {"video_marks",
       "id TEXT PK1, video_id TEXT NOT NULL, in_frame INTEGER NOT NULL, out_frame INTEGER NOT NULL, "
       "author TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, author_id TEXT",
       "video_id->videos(id)", "", {"in_frame >= 0 AND out_frame >= in_frame"}},
      {"video_notes",
       "id TEXT PK1, video_id TEXT NOT NULL, mark_id TEXT, frame INTEGER NOT NULL, parent_id TEXT, "
       "text TEXT NOT NULL, author TEXT NOT NULL, done_at TEXT, created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL, deleted_at TEXT, author_id TEXT",
       "mark_id->video_marks(id), parent_id->video_notes(id), video_id->videos(id)", "", {}},
      {"generator_state",
       "project_id TEXT NOT NULL PK1, revision INTEGER NOT NULL DEFAULT 0, prompt TEXT NOT NULL DEFAULT '', "
       "model_id TEXT NOT NULL, aspect TEXT NOT NULL DEFAULT '1:1', count INTEGER NOT NULL DEFAULT 4, "
       "reference_ids_json TEXT NOT NULL DEFAULT '[]', updated_at TEXT NOT NULL, resolution TEXT, "
       "user_id TEXT NOT NULL PK2",
       "project_id->projects(id) cascade", "", {}},
      {"video_generator_state",
       "project_id TEXT NOT NULL PK1, revision INTEGER NOT NULL DEFAULT 0, settings_json TEXT NOT NULL, "
       "updated_at TEXT NOT NULL, user_id TEXT NOT NULL PK2",
       "project_id->projects(id)", "", {}},
      {"legacy_paths", "tbl TEXT NOT NULL PK1, row_id TEXT NOT NULL PK2, col TEXT NOT NULL PK3, path TEXT", "", "",
       {}},
      {"canvases",
       "id TEXT PK1, project_id TEXT NOT NULL, scene_id TEXT, revision INTEGER NOT NULL DEFAULT 0, "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT",
       "project_id->projects(id) cascade, scene_id->scenes(id) cascade", "", {}},
      {"canvas_nodes",
       "id TEXT PK1, canvas_id TEXT NOT NULL, kind TEXT NOT NULL, parent_id TEXT, image_id TEXT, video_id TEXT, "
       "x REAL NOT NULL DEFAULT 0, y REAL NOT NULL DEFAULT 0, w REAL NOT NULL DEFAULT 0, h REAL NOT NULL DEFAULT 0, "
       "z REAL NOT NULL DEFAULT 0, name TEXT, folded INTEGER NOT NULL DEFAULT 0, "
       "data_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, "
       "approved_image_id TEXT, approved_by TEXT, approved_name TEXT, approved_at TEXT",
       "canvas_id->canvases(id) cascade, image_id->images(id) cascade, parent_id->canvas_nodes(id) cascade, "
       "video_id->videos(id) cascade",
       "",
       {"kind IN ('card', 'group', 'shots', 'shot')",
        "(kind = 'card') = ((image_id IS NOT NULL) + (video_id IS NOT NULL) = 1)",
        "kind = 'card' OR (image_id IS NULL AND video_id IS NULL)"}},
      {"canvas_views", "canvas_id TEXT NOT NULL PK1, user_id TEXT NOT NULL PK2, state_json TEXT NOT NULL DEFAULT '{}'",
       "canvas_id->canvases(id) cascade", "", {}},
      {"canvas_revisions",
       "canvas_id TEXT NOT NULL PK1, revision INTEGER NOT NULL PK2, origin TEXT NOT NULL, op_id TEXT, "
       "touched_json TEXT NOT NULL",
       "canvas_id->canvases(id) cascade", "", {}},
      {"notes",
       "id TEXT PK1, project_id TEXT NOT NULL, canvas_id TEXT, node_id TEXT, image_id TEXT, x REAL NOT NULL, "
       "y REAL NOT NULL, text TEXT NOT NULL, author TEXT NOT NULL, done_at TEXT, created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL, deleted_at TEXT, author_id TEXT, parent_id TEXT",
       "canvas_id->canvases(id) cascade, image_id->images(id) cascade, node_id->canvas_nodes(id) cascade, "
       "parent_id->notes(id) cascade, project_id->projects(id) cascade",
       "", {"node_id IS NULL OR image_id IS NULL", "(image_id IS NULL) = (canvas_id IS NOT NULL)"}},
      {"notifications",
       "id TEXT NOT NULL PK1, user_id TEXT NOT NULL PK2, project_id TEXT NOT NULL, kind TEXT NOT NULL, "
       "actor_id TEXT, actor_name TEXT NOT NULL, source TEXT NOT NULL, note_id TEXT, thread_id TEXT, "
       "canvas_id TEXT, image_id TEXT, video_id TEXT, text TEXT NOT NULL, created_at TEXT NOT NULL, read_at TEXT, "
       "scene_id TEXT, node_id TEXT",
       "", "", {}},
      {"notifications_banner", "id TEXT PK1, at TEXT NOT NULL", "", "", {}},
      {"conversations",
       "id TEXT PK1, project_id TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'chat', title TEXT NOT NULL DEFAULT '', "
       "branched_from TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "title_kind TEXT NOT NULL DEFAULT '', deleted_at TEXT, user_id TEXT NOT NULL DEFAULT ''",
       "project_id->projects(id) cascade", "", {"kind IN ('chat', 'development')"}},
      {"messages",
       "id TEXT PK1, seq INTEGER NOT NULL, conversation_id TEXT NOT NULL, role TEXT NOT NULL, "
       "blocks_json TEXT NOT NULL, created_at TEXT NOT NULL, deleted_at TEXT, user_id TEXT NOT NULL DEFAULT ''",
       "conversation_id->conversations(id) cascade", "", {}},
      {"chat_turns",
       "id TEXT PK1, seq INTEGER NOT NULL, conversation_id TEXT NOT NULL, after_message_id TEXT, "
       "started_at TEXT NOT NULL, ended_at TEXT, deleted_at TEXT, user_id TEXT NOT NULL DEFAULT ''",
       "conversation_id->conversations(id) cascade", "", {}},
      {"chat_steps",
       "id TEXT PK1, seq INTEGER NOT NULL, turn_id TEXT NOT NULL, tool_use_id TEXT, icon TEXT NOT NULL, "
       "title TEXT NOT NULL, detail TEXT, state TEXT NOT NULL, at TEXT NOT NULL, deleted_at TEXT, "
       "user_id TEXT NOT NULL DEFAULT ''",
       "turn_id->chat_turns(id) cascade", "", {"state IN ('running', 'done', 'failed')"}},
      {"tool_calls",
       "project_id TEXT NOT NULL PK1, chat_id TEXT NOT NULL DEFAULT '' PK2, turn_id TEXT NOT NULL DEFAULT '', "
       "tool_use_id TEXT NOT NULL PK3, tool TEXT NOT NULL, args_hash TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, "
       "result_json TEXT, created_at TEXT NOT NULL",
       "", "", {"state IN ('pending','done')"}},
      {"agent_chat_state",
       "chat_id TEXT PK1, provider_id TEXT NOT NULL DEFAULT 'anthropic', "
       "model_id TEXT NOT NULL DEFAULT 'claude-fable-5-1', session_file TEXT, branch_file TEXT, branch_anchor TEXT",
       "chat_id->conversations(id) cascade", "", {}},
      {"agent_turn_journal",
       "turn_id TEXT PK1, chat_id TEXT NOT NULL, session_file TEXT, pre_leaf TEXT, "
       "pending_json TEXT NOT NULL DEFAULT '[]', screen_text TEXT, retry_root TEXT, state TEXT NOT NULL, "
       "last_seq INTEGER NOT NULL DEFAULT 0, recovered_at TEXT, started_at TEXT NOT NULL, ended_at TEXT",
       "chat_id->conversations(id) cascade, turn_id->chat_turns(id) cascade", "",
       {"state IN ('prepared','running','done','error','interrupted','crashed')"}},
      {"agent_pending_notes",
       "id TEXT PK1, chat_id TEXT NOT NULL, source_key TEXT NOT NULL, note TEXT NOT NULL, "
       "state TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL",
       "chat_id->conversations(id) cascade", "chat_id+source_key", {"state IN ('pending','delivered')"}},
      {"agent_api_usage",
       "id TEXT PK1, user_id TEXT NOT NULL, provider_id TEXT NOT NULL, model_id TEXT NOT NULL, job TEXT NOT NULL, "
       "source_id TEXT NOT NULL, message_id TEXT NOT NULL, input_tokens INTEGER NOT NULL, "
       "output_tokens INTEGER NOT NULL, estimated_usd REAL NOT NULL, created_at TEXT NOT NULL",
       "", "source_id+message_id", {"job IN ('chat','brief','title')"}},
      {"project_files",
       "id TEXT PK1, project_id TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, rel_path TEXT NOT NULL, "
       "rel_text_path TEXT, rel_thumb_path TEXT, pages INTEGER, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, "
       "in_project INTEGER NOT NULL DEFAULT 1, upload_id TEXT, created_at TEXT NOT NULL, deleted_at TEXT",
       "project_id->projects(id) cascade", "", {}},
      {"brief_versions",
       "id TEXT PK1, seq INTEGER NOT NULL, project_id TEXT NOT NULL, text TEXT NOT NULL, author TEXT NOT NULL, "
       "note TEXT, created_at TEXT NOT NULL, frame_aspect TEXT, author_id TEXT",
       "project_id->projects(id) cascade", "", {}},
      {"sync_outbox",
       "seq INTEGER PK1, mutation_id TEXT NOT NULL, origin TEXT NOT NULL, tbl TEXT NOT NULL, row_id TEXT NOT NULL, "
       "op TEXT NOT NULL, changed TEXT, at TEXT NOT NULL, project_id TEXT, sent_at TEXT, batch_id TEXT, "
       "reply_seq INTEGER, base_version INTEGER",
       "", "", {"op IN ('insert', 'update', 'delete')"}},
      {"sync_state",
       "account_id TEXT NOT NULL PK1, project_id TEXT NOT NULL PK2, cursor INTEGER NOT NULL DEFAULT 0, "
       "head INTEGER NOT NULL DEFAULT 0, snapshot INTEGER NOT NULL DEFAULT 0",
       "", "", {}},
      {"sync_versions", "tbl TEXT NOT NULL PK1, row_id TEXT NOT NULL PK2, version INTEGER NOT NULL", "", "", {}},
      {"sync_held",
       "tbl TEXT NOT NULL PK1, row_id TEXT NOT NULL PK2, col TEXT NOT NULL PK3, value TEXT, seq INTEGER NOT NULL", "",
       "", {}},
      {"sync_deferred", "project_id TEXT NOT NULL PK1, seq INTEGER NOT NULL PK2, change TEXT NOT NULL, error TEXT", "",
       "", {}},
      {"sync_rejected",
       "id INTEGER PK1, at TEXT NOT NULL, project_id TEXT, tbl TEXT NOT NULL, row_id TEXT NOT NULL, op TEXT NOT NULL, "
       "changed TEXT, reason TEXT NOT NULL",
       "", "", {}},
      {"sync_flagged",
       "id INTEGER PK1, at TEXT NOT NULL, account_id TEXT, project_id TEXT, tbl TEXT NOT NULL, row_id TEXT NOT NULL, "
       "op TEXT NOT NULL, changed TEXT, reason TEXT NOT NULL",
       "", "", {}},
      {"media_files",
       "project_id TEXT NOT NULL PK1, rel TEXT NOT NULL PK2, hash TEXT NOT NULL, kind TEXT NOT NULL, of_hash TEXT, "
       "of_size TEXT, bytes INTEGER NOT NULL, mime TEXT NOT NULL, here INTEGER NOT NULL DEFAULT 1, saved_at TEXT, "
       "save_id TEXT, parts TEXT, attempts INTEGER NOT NULL DEFAULT 0, next_try INTEGER NOT NULL DEFAULT 0, "
       "error TEXT, last_access INTEGER NOT NULL DEFAULT 0",
       "", "", {"kind IN ('original', 'size', 'file')"}},
      {"media_scanned", "project_id TEXT NOT NULL PK1, hash TEXT NOT NULL PK2", "", "", {}},
      {"media_keep", "project_id TEXT PK1", "", "", {}},
      {"bring_ins",
       "project_id TEXT PK1, account_id TEXT NOT NULL, claim_id TEXT NOT NULL, "
       "state TEXT NOT NULL DEFAULT 'waiting', old_dir TEXT, new_dir TEXT, missing INTEGER NOT NULL DEFAULT 0, "
       "copy_of TEXT, resent INTEGER NOT NULL DEFAULT 0, started_at TEXT NOT NULL, done_at TEXT, "
       "tries INTEGER NOT NULL DEFAULT 0, next_try INTEGER, error TEXT, failed TEXT, "
       "unsaved INTEGER NOT NULL DEFAULT 0, checked_head INTEGER, seen INTEGER NOT NULL DEFAULT 0",
       "", "", {"state IN ('waiting', 'claimed', 'sending', 'done')", "failed IN ('unsaved', 'room')"}},
      {"bring_missing", "project_id TEXT NOT NULL PK1, hash TEXT NOT NULL PK2", "", "", {}},
  };
  return all;
}

// Tables whose CREATE statement ends in WITHOUT ROWID, stored by their primary key alone. The test
// checks both directions: a table named here must end that way, and one not named here must not.
const std::set<std::string> without_rowid = {"legacy_paths", "sync_versions", "sync_held", "media_scanned",
                                             "bring_missing"};

// Every named index: its columns in order (collation and DESC shown), UNIQUE and partial marked.
// canvases_scene_only, runs_scene_only, videos_scene_only, images_newest and runs_hidden are the
// program's own, made at every open for speed; the steps make the rest.
const char* const indexes =
    "agent_api_usage_month: agent_api_usage(user_id, created_at, provider_id, model_id)\n"
    "agent_pending_notes_ready: agent_pending_notes(chat_id, state, created_at)\n"
    "agent_turn_journal_open: agent_turn_journal(state, chat_id)\n"
    "brief_versions_project: brief_versions(project_id, seq DESC)\n"
    "canvas_nodes_canvas: canvas_nodes(canvas_id)\n"
    "canvas_nodes_deleted: canvas_nodes(deleted_at) partial\n"
    "canvas_nodes_image: canvas_nodes(image_id)\n"
    "canvas_nodes_parent: canvas_nodes(parent_id)\n"
    "canvas_nodes_video: canvas_nodes(video_id) partial\n"
    "canvases_deleted: canvases(deleted_at) partial\n"
    "canvases_place: canvases(project_id, <expr>) unique\n"
    "canvases_scene_only: canvases(scene_id)\n"
    "chat_steps_by_turn: chat_steps(turn_id, seq)\n"
    "chat_steps_deleted: chat_steps(deleted_at) partial\n"
    "chat_turns_by_chat: chat_turns(conversation_id, seq)\n"
    "chat_turns_deleted: chat_turns(deleted_at) partial\n"
    "conversations_deleted: conversations(deleted_at) partial\n"
    "conversations_person: conversations(project_id, user_id, updated_at DESC)\n"
    "conversations_project: conversations(project_id, updated_at DESC)\n"
    "events_ts: events(ts)\n"
    "images_hash: images(hash)\n"
    "images_liked: images(project_id, liked, liked_at DESC)\n"
    "images_newest: images(project_id, created_at DESC, idx)\n"
    "images_no_thumbhash: images(hash) partial\n"
    "images_run: images(run_id, idx)\n"
    "images_scene: images(project_id, scene_id)\n"
    "images_scene_only: images(scene_id)\n"
    "media_files_lru: media_files(last_access) partial\n"
    "media_files_of: media_files(project_id, of_hash, of_size)\n"
    "media_files_unsaved: media_files(next_try) partial\n"
    "messages_conversation: messages(conversation_id, seq)\n"
    "messages_deleted: messages(deleted_at) partial\n"
    "notes_canvas: notes(canvas_id)\n"
    "notes_deleted: notes(deleted_at) partial\n"
    "notes_image: notes(image_id)\n"
    "notes_node: notes(node_id)\n"
    "notes_parent: notes(parent_id)\n"
    "notifications_person: notifications(user_id, created_at)\n"
    "outbox_batch: sync_outbox(batch_id) partial\n"
    "project_files_deleted: project_files(deleted_at) partial\n"
    "project_files_project: project_files(project_id, in_project, created_at DESC)\n"
    "runs_batch: runs(batch_id) partial\n"
    "runs_frame_once: runs(frame_of_video_id, frame_index) unique partial\n"
    "runs_hidden: runs(id) partial\n"
    "runs_intent: runs(intent_id) unique partial\n"
    "runs_project_created: runs(project_id, created_at DESC)\n"
    "runs_retry_of: runs(retry_of) partial\n"
    "runs_scene: runs(project_id, scene_id, created_at DESC)\n"
    "runs_scene_only: runs(scene_id)\n"
    "scenes_asset_name: scenes(project_id, code NOCASE) unique partial\n"
    "scenes_code: scenes(project_id, code NOCASE) unique partial\n"
    "scenes_deleted: scenes(deleted_at) partial\n"
    "scenes_parent: scenes(parent_id)\n"
    "scenes_variant_name: scenes(parent_id, code NOCASE) unique partial\n"
    "tool_calls_chat_turn: tool_calls(chat_id, turn_id, created_at)\n"
    "uploads_hash: uploads(project_id, sha256)\n"
    "uploads_no_thumbhash: uploads(sha256) partial\n"
    "uploads_sha: uploads(sha256)\n"
    "video_marks_video: video_marks(video_id)\n"
    "video_notes_video: video_notes(video_id)\n"
    "videos_scene: videos(project_id, scene_id, created_at)\n"
    "videos_scene_only: videos(scene_id)\n";

// Counts the places where `what` starts. The search resumes one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa". For a word such as CHECK, which can't
// overlap itself, that makes no difference. The result is text so that it can stand beside other
// strings in a comparison.
std::string count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return std::to_string(n);
}

// Where the golden comparison only says that some text differs, this one names the table and the
// part. It also sees what `open_account` adds beyond the steps, and checks that nothing is present
// which the lists don't mention.
TEST(Schema, TablesColumnsKeysChecksAndIndexesAreTheStepsAndTheProgramsOwn) {
  quorvella_test::TempDir dir;
  auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  // `c` refers to the connection that `r` has on loan from the reader pool, so `r` has to live
  // until the last query of the test. Queries can run inside one another on it, which the index
  // part below makes use of.
  auto r = opened.value().read();
  const db::Connection& c = *r;

  // Collects the names as a set, so that an entry given twice makes the count below come out
  // short.
  std::set<std::string> listed;
  for (const Table& t : tables()) {
    listed.insert(t.name);
    // Adds the table's name to every failure within this pass of the loop, since the comparisons
    // themselves don't mention it.
    SCOPED_TRACE(t.name);
    // These three compare whole strings, so an extra column, key or constraint fails just as a
    // missing one does. They are EXPECTs so that one run shows all the differences of a table, and
    // of the tables after it.
    EXPECT_EQ(columns_of(c, t.name), t.columns);
    EXPECT_EQ(foreign_keys_of(c, t.name), t.foreign_keys);
    EXPECT_EQ(uniques_of(c, t.name), t.uniques);
    const std::string sql = collapse(c.query_value<std::string>(
                                          "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", t.name)
                                         .value());
    // Each expected check has to appear word for word with its brackets. The closing bracket
    // matters: without it a check that goes on with further conditions would pass as the shorter
    // one.
    for (const char* check : t.checks) {
      EXPECT_NE(sql.find("CHECK (" + std::string(check) + ")"), std::string::npos) << check << " in " << sql;
    }
    // The search above can't notice a check that nobody listed, so the number is compared as well.
    // For runs the word must occur four times. It is counted anywhere in the statement and in
    // capitals, so a comment or name inside the SQL with that word would count too.
    EXPECT_EQ(count_of(sql, "CHECK"), std::to_string(t.checks.size())) << sql;
    // Compares two truths rather than testing one, so a table that gains or loses WITHOUT ROWID
    // fails either way.
    EXPECT_EQ(sql.ends_with("WITHOUT ROWID"), without_rowid.contains(t.name)) << sql;
  }
  // 47 distinct names are in the list, each of them looked up in the database by the loop.
  // Together with the same total in sqlite_master below, that leaves no room for a table the list
  // doesn't know. A step that adds or drops a table changes both numbers.
  EXPECT_EQ(listed.size(), 47u);
  // Names starting with sqlite_ are left out because SQLite keeps tables of its own under that
  // prefix, such as sqlite_sequence. The last condition is there to give `joined` a ?1 for the
  // argument it passes on.
  EXPECT_EQ(joined(c,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                   "AND name != ?1",
                   ""),
            "47");

  std::string found;
  // sqlite_master has the name and the table of an index but not whether it is unique or partial,
  // so it is joined with the index list of that table. Indexes without SQL are the automatic ones,
  // already covered by `uniques_of` and the PK marks. The per-table outbox indexes are left out as
  // in `normalised_schema`.
  auto listed_indexes = c.for_each(
      "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m "
      "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.sql IS NOT NULL AND (m.name NOT LIKE 'outbox\\_%' ESCAPE '\\' OR m.name = "
      "'outbox_batch') ORDER BY m.name",
      [&](const db::Row& row) -> Result<void> {
        const std::string cols = joined(
            c,
            "SELECT IFNULL(name, '<expr>') || IIF(\"desc\", ' DESC', '') || IIF(coll != 'BINARY', ' ' || coll, '') "
            "FROM pragma_index_xinfo(?1) WHERE key ORDER BY seqno",
            row.text(0));
        // Puts together a line in the form of the expected list, such as "runs_frame_once:
        // runs(frame_of_video_id, frame_index) unique partial". The word partial says only that
        // there is a WHERE clause; the clause itself is compared in the golden text, which holds
        // the full SQL of the steps' indexes.
        found += row.text(0) + ": " + row.text(1) + "(" + cols + ")" + (row.int64(2) ? " unique" : "") +
                 (row.int64(3) ? " partial" : "") + "\n";
        return success();
      });
  ASSERT_TRUE(listed_indexes) << listed_indexes.error().to_string();
  // One comparison of the whole text, so missing, extra and changed indexes all fail. The query
  // sorts by byte value, where the underscore comes before small letters: canvas_nodes_video
  // stands before canvases_deleted. A new line in the expected list has to go at its place in that
  // order.
  EXPECT_EQ(found, indexes);
}

}  // namespace
