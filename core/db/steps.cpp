/*
 * Builds the ordered list of SQL scripts that take a database from empty to its newest schema, one
 * string per step; nothing here opens or touches a database. steps() hands out the finished list,
 * which make_steps() fills on first use with steps 1 to 19 before add_sync_steps() appends 20 to
 * 37. Most scripts are fixed text; the others are put together from small helpers that return SQL
 * fragments, so table and column names passed to them land in the script as they are. The scripts
 * must run in list order, because later ones read, rebuild or drop what earlier ones left. Some
 * open with a "-- foreign_keys: off" line, which SQLite itself reads as a plain comment, so it is
 * up to the runner to act on it.
 */
#include "core/db/steps.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/common/rules.hpp"

namespace quorvella_core::db {

namespace {

// Steps stamp what they write with whole seconds.
#define NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// The Unix time in milliseconds, now. (SQLite 3.40 has no unixepoch('subsec').)
constexpr std::string_view now_ms = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

// A UUID version 7 as 32 lower-case hex digits, its time taken from `stamp` when that parses.
std::string uuid7(std::string_view stamp) {
  // Returns a SQL expression, not an id: SQLite evaluates it for the row being copied. `stamp` is
  // pasted in as SQL, so pass a column such as created_at, not a date. The digits add up as 12 for
  // the time, the '7', 3 random, one of 8, 9, a or b, and 15 random: 32. '1970-01-02T00:00:00Z' is
  // 86400000 ms and starts with 000005265c00. A stamp julianday can't parse gives NULL, and
  // COALESCE then takes the present time. max(0, ...) matters before 1970, where %x would print a
  // negative number as 16 digits and lengthen the id.
  return fmt::format(
      "lower(printf('%012x', max(0, COALESCE(CAST((julianday({0}) - 2440587.5) * 86400000 AS INTEGER), {1}))) || '7' "
      "|| substr(hex(randomblob(2)), -3) || substr('89ab', (random() & 3) + 1, 1) || substr(hex(randomblob(8)), -15))",
      stamp, now_ms);
}

// What the path views accept: a lower-case hex hash, a short lower-case extension, a path
// relative to the film folder.
using common::rules::ext_ok;
using common::rules::hash_ok;
using common::rules::rel_ok;

// Sets `ext` of every row of `table` from its old `path`: the text after the last "." of the
// file name, '' when the name has none. rtrim(x, replace(x, '.', '')) keeps x up to its last
// "."; what follows holds a "/" exactly when that dot was not in the file name.
std::string set_ext(std::string_view table) {
  // With '/film/images/ab12.png' the set of characters to trim is that path without its dots, so
  // rtrim takes off g, n and p and stops at the dot, the one character not in the set. That leaves
  // 18 characters, and substr from 19 gives 'png'. For '/my.film/ab12' the rest is 'film/ab12',
  // whose "/" shows that the dot belonged to a folder. Without a dot in the path rtrim strips
  // everything, the length is 0 and substr returns the whole path, which is why the UPDATE below
  // tests for a dot separately.
  const std::string after_dot = "substr(path, length(rtrim(path, replace(path, '.', ''))) + 1)";
  // Without a WHERE, this overwrites the default that ADD COLUMN put into the existing rows; for
  // videos, 'mp4' therefore stays only as the default of later inserts. It has to run after `ext`
  // is added, before keep_old_path, whose expected paths are built from `ext`, and before `path`
  // is dropped. `ext` is NOT NULL, which holds because `path` is NOT NULL in images, uploads and
  // videos. The extension keeps its case: 'A.PNG' gives 'PNG'. A name that ends in a dot gives ''.
  // fmt reads braces in this text as placeholders, so a literal one would have to be doubled.
  return fmt::format(R"sql(
UPDATE {0} SET ext = CASE WHEN instr(path, '.') = 0 OR instr({1}, '/') > 0 THEN '' ELSE {1} END;)sql", table,
                     after_dot);
}

// Keeps the old path of column `col` in legacy_paths where it is not `expected`, the path the
// row's parts now lead to (NULL when they lead nowhere). `alias` names the table's rows.
std::string keep_old_path(std::string_view table, std::string_view alias, std::string_view col,
                          std::string_view expected) {
  // IS NOT compares NULL like a value, where != would answer NULL and drop the row unseen. In a
  // film at '/film', a picture stored at exactly the expected '/film/images/<hash>.png' adds
  // nothing, while one at '/old/a.png' is kept. A NULL path is kept too, as NULL, when a path was
  // expected, and skipped when both are NULL. The LEFT JOIN keeps rows whose film is gone: p.dir
  // is then NULL, which makes the whole expected path NULL. `expected` must use the same `alias`,
  // with `p` for the film. The insert is a plain one, so a second call for the same column would
  // break the primary key of legacy_paths.
  return fmt::format(R"sql(
INSERT INTO legacy_paths (tbl, row_id, col, path)
SELECT '{0}', {1}.id, '{2}', {1}.{2} FROM {0} {1} LEFT JOIN projects p ON p.id = {1}.project_id
WHERE {1}.{2} IS NOT ({3});)sql",
                     table, alias, col, expected);
}

// Steps 20 to 37: ids that cannot collide across computers, marks instead of deletes, rows
// without absolute paths, per-person rows, sync, media, bringing films in, sharing, the agent's
// own state, reply threads and notifications, assigning and approving.
void add_sync_steps(std::vector<std::string>& s) {
  // 20: TEXT ids for the rows that will sync, their old order kept in `seq`. Foreign keys are
  // off: dropping chat_turns must not cascade to its steps.
  s.push_back(R"sql(-- foreign_keys: off
CREATE TABLE messages_new (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  blocks_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO messages_new (id, seq, conversation_id, role, blocks_json, created_at)
SELECT 'msg_' || )sql" + uuid7("created_at") + R"sql(, id, conversation_id, role, blocks_json, created_at
FROM messages;
CREATE INDEX step20_messages ON messages_new (conversation_id, seq);
CREATE TABLE brief_versions_new (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  author TEXT NOT NULL,
  note TEXT,
  created_at TEXT NOT NULL,
  frame_aspect TEXT
);
INSERT INTO brief_versions_new (id, seq, project_id, text, author, note, created_at, frame_aspect)
SELECT 'brv_' || )sql" + uuid7("created_at") + R"sql(, id, project_id, text, author, note, created_at, frame_aspect
FROM brief_versions;
CREATE INDEX step20_briefs ON brief_versions_new (seq);
CREATE TABLE chat_turns_new (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  after_message_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
INSERT INTO chat_turns_new (id, seq, conversation_id, after_message_id, started_at, ended_at)
SELECT 'turn_' || )sql" + uuid7("t.started_at") + R"sql(, t.id, t.conversation_id,
       (SELECT m.id FROM messages_new m
        WHERE m.conversation_id = t.conversation_id AND m.seq <= t.after_message_id
        ORDER BY m.seq DESC LIMIT 1),
       t.started_at, t.ended_at
FROM chat_turns t;
CREATE INDEX step20_turns ON chat_turns_new (seq);
CREATE TABLE chat_steps_new (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  turn_id TEXT NOT NULL REFERENCES chat_turns(id) ON DELETE CASCADE,
  tool_use_id TEXT,
  icon TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT,
  state TEXT NOT NULL CHECK (state IN ('running', 'done', 'failed')),
  at TEXT NOT NULL
);
INSERT INTO chat_steps_new (id, seq, turn_id, tool_use_id, icon, title, detail, state, at)
SELECT 'step_' || )sql" + uuid7("s.at") + R"sql(, s.id, t.id, s.tool_use_id, s.icon, s.title, s.detail, s.state, s.at
FROM chat_steps s JOIN chat_turns_new t ON t.seq = s.turn_id;
UPDATE messages_new
SET blocks_json = json_set(blocks_json, '$.undo.version',
                           (SELECT b.id FROM brief_versions_new b
                            WHERE b.seq = json_extract(messages_new.blocks_json, '$.undo.version')))
WHERE (CASE WHEN json_valid(blocks_json) THEN json_type(blocks_json, '$.undo.version') END) = 'integer'
  AND EXISTS (SELECT 1 FROM brief_versions_new b
              WHERE b.seq = (CASE WHEN json_valid(messages_new.blocks_json)
                                  THEN json_extract(messages_new.blocks_json, '$.undo.version') END));
DROP INDEX step20_messages;
DROP INDEX step20_briefs;
DROP INDEX step20_turns;
DROP TABLE chat_steps;
DROP TABLE chat_turns;
DROP TABLE brief_versions;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
ALTER TABLE brief_versions_new RENAME TO brief_versions;
ALTER TABLE chat_turns_new RENAME TO chat_turns;
ALTER TABLE chat_steps_new RENAME TO chat_steps;
CREATE INDEX messages_conversation ON messages (conversation_id, seq);
CREATE INDEX brief_versions_project ON brief_versions (project_id, seq DESC);
CREATE INDEX chat_turns_by_chat ON chat_turns (conversation_id, seq);
CREATE INDEX chat_steps_by_turn ON chat_steps (turn_id, seq);
DROP TABLE generator_history;
ALTER TABLE videos ADD COLUMN seq_provisional INTEGER NOT NULL DEFAULT 0;
ALTER TABLE scenes ADD COLUMN code_provisional INTEGER NOT NULL DEFAULT 0;
)sql");

  // 21: the outbox the capture triggers fill.
  s.emplace_back(R"sql(
CREATE TABLE sync_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  mutation_id TEXT NOT NULL,
  origin TEXT NOT NULL,
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('insert', 'update', 'delete')),
  changed TEXT,
  at TEXT NOT NULL
);
)sql");

  // 22: deletes become marks; a deleted asset or variant frees its name.
  s.emplace_back(R"sql(
ALTER TABLE canvases ADD COLUMN deleted_at TEXT;
ALTER TABLE canvas_nodes ADD COLUMN deleted_at TEXT;
ALTER TABLE notes ADD COLUMN deleted_at TEXT;
ALTER TABLE conversations ADD COLUMN deleted_at TEXT;
ALTER TABLE messages ADD COLUMN deleted_at TEXT;
ALTER TABLE chat_turns ADD COLUMN deleted_at TEXT;
ALTER TABLE chat_steps ADD COLUMN deleted_at TEXT;
ALTER TABLE project_files ADD COLUMN deleted_at TEXT;
ALTER TABLE projects ADD COLUMN account_id TEXT;
DROP INDEX scenes_asset_name;
CREATE UNIQUE INDEX scenes_asset_name ON scenes (project_id, code COLLATE NOCASE)
  WHERE kind = 'asset' AND deleted_at IS NULL;
DROP INDEX scenes_variant_name;
CREATE UNIQUE INDEX scenes_variant_name ON scenes (parent_id, code COLLATE NOCASE)
  WHERE kind = 'variant' AND deleted_at IS NULL;
CREATE INDEX scenes_deleted ON scenes (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX canvases_deleted ON canvases (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX canvas_nodes_deleted ON canvas_nodes (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX notes_deleted ON notes (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX conversations_deleted ON conversations (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX messages_deleted ON messages (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX chat_turns_deleted ON chat_turns (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX chat_steps_deleted ON chat_steps (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX project_files_deleted ON project_files (deleted_at) WHERE deleted_at IS NOT NULL;
)sql");

  // 23: no absolute paths in rows. Media keep their hash and extension, documents a path
  // relative to the film folder; an old path the parts no longer lead to goes to legacy_paths.
  const std::string legacy_paths = R"sql(
CREATE TABLE legacy_paths (
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  col TEXT NOT NULL,
  path TEXT,
  PRIMARY KEY (tbl, row_id, col)
) WITHOUT ROWID;)sql";
  // Gives one assignment for the SET list of step 23's UPDATE of project_files, which brings in
  // projects as `p`; the fragment means nothing without that FROM. It compares the directory
  // together with the "/" after it, so a folder whose name merely starts the same is left alone.
  // For p.dir '/film', 5 characters long, it looks at the first 6: '/film/docs/a.pdf' begins with
  // '/film/' and becomes 'docs/a.pdf', taken from character 7 on, while '/film2/a.pdf' stays
  // whole.
  auto strip_dir = [](std::string_view col) {
    // A NULL column makes the comparison NULL, so the CASE falls to ELSE and the column stays
    // NULL, as the text and thumbnail paths may be. A document outside the film folder also takes
    // the ELSE branch and keeps its absolute path for now; step 25 later moves the paths that
    // rel_ok refuses into legacy_paths. Comparing with substr and = rather than LIKE or GLOB means
    // that a "%", "_" or "*" in a folder name has no special meaning and that letter case counts.
    return fmt::format("{0} = CASE WHEN substr({0}, 1, length(p.dir) + 1) = p.dir || '/' "
                       "THEN substr({0}, length(p.dir) + 2) ELSE {0} END",
                       col);
  };
  // The order inside this script matters. For each media table the new columns come first, then
  // their values are worked out from the old paths, then keep_old_path compares, and only then are
  // the old path columns dropped, after which nothing could be recovered. in_uploads tests the
  // first length(p.dir) + 9 characters because '/uploads/' has 9: for '/film' that is 14
  // characters, '/film/uploads/'. COALESCE makes it 0 for a picture whose film is missing, as the
  // column is NOT NULL. SQLite refuses to drop an indexed column; none of the dropped ones is in
  // an index, and a new index on one would break this step.
  s.push_back(legacy_paths + R"sql(
ALTER TABLE images ADD COLUMN ext TEXT NOT NULL DEFAULT '';
ALTER TABLE images ADD COLUMN in_uploads INTEGER NOT NULL DEFAULT 0;)sql" +
              set_ext("images") + R"sql(
UPDATE images SET in_uploads = COALESCE(
  (SELECT substr(images.path, 1, length(p.dir) + 9) = p.dir || '/uploads/' FROM projects p WHERE p.id = images.project_id),
  0);)sql" +
              keep_old_path("images", "i", "path",
                            "CASE WHEN " + hash_ok("i.hash") + " AND " + ext_ok("i.ext") +
                                " THEN p.dir || CASE WHEN i.in_uploads THEN '/uploads/' ELSE '/images/' END"
                                " || i.hash || '.' || i.ext END") +
              keep_old_path("images", "i", "thumb_path",
                            "CASE WHEN " + hash_ok("i.hash") + " THEN p.dir || '/thumbs/' || i.hash || '.webp' END") +
              R"sql(
ALTER TABLE images DROP COLUMN path;
ALTER TABLE images DROP COLUMN thumb_path;
ALTER TABLE uploads ADD COLUMN ext TEXT NOT NULL DEFAULT '';
ALTER TABLE uploads ADD COLUMN has_thumb INTEGER NOT NULL DEFAULT 1;)sql" +
              set_ext("uploads") + R"sql(
UPDATE uploads SET has_thumb = (thumb_path IS NOT NULL);)sql" +
              keep_old_path("uploads", "u", "path",
                            "CASE WHEN " + hash_ok("u.sha256") + " AND " + ext_ok("u.ext") +
                                " THEN p.dir || '/uploads/' || u.sha256 || '.' || u.ext END") +
              keep_old_path("uploads", "u", "thumb_path",
                            "CASE WHEN u.has_thumb AND " + hash_ok("u.sha256") +
                                " THEN p.dir || '/thumbs/' || u.sha256 || '.webp' END") +
              R"sql(
ALTER TABLE uploads DROP COLUMN path;
ALTER TABLE uploads DROP COLUMN thumb_path;
ALTER TABLE videos ADD COLUMN ext TEXT NOT NULL DEFAULT 'mp4';)sql" +
              set_ext("videos") +
              keep_old_path("videos", "v", "path",
                            "CASE WHEN " + hash_ok("v.hash") + " AND " + ext_ok("v.ext") +
                                " THEN p.dir || '/videos/' || v.hash || '.' || v.ext END") +
              keep_old_path("videos", "v", "poster_path",
                            "CASE WHEN v.playable AND " + hash_ok("v.hash") +
                                " THEN p.dir || '/posters/' || v.hash || '.webp' END") +
              keep_old_path("videos", "v", "strip_path",
                            "CASE WHEN v.playable AND " + hash_ok("v.hash") +
                                " THEN p.dir || '/strips/' || v.hash || '.webp' END") +
              R"sql(
ALTER TABLE videos DROP COLUMN path;
ALTER TABLE videos DROP COLUMN poster_path;
ALTER TABLE videos DROP COLUMN strip_path;
ALTER TABLE project_files RENAME COLUMN path TO rel_path;
ALTER TABLE project_files RENAME COLUMN text_path TO rel_text_path;
ALTER TABLE project_files RENAME COLUMN thumb_path TO rel_thumb_path;
UPDATE project_files SET )sql" +
              strip_dir("rel_path") + ", " + strip_dir("rel_text_path") + ", " + strip_dir("rel_thumb_path") +
              R"sql(
FROM projects p WHERE p.id = project_files.project_id;
)sql");

  // 24: what is one person's, apart from what the film shares: canvas views and settings.
  s.emplace_back(R"sql(
CREATE TABLE canvas_views (
  canvas_id TEXT NOT NULL REFERENCES canvases(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  state_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (canvas_id, user_id)
);
INSERT INTO canvas_views (canvas_id, user_id, state_json) SELECT id, 'local', state_json FROM canvases;
ALTER TABLE canvases DROP COLUMN state_json;
CREATE TABLE user_settings (
  user_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (user_id, key)
);
INSERT INTO user_settings (user_id, key, value)
SELECT 'local', key, value FROM settings
WHERE key IN ('display_name', 'auto_approve_cap_usd', 'session_budget_usd') OR key GLOB 'active_scene:*';
DELETE FROM settings
WHERE key IN ('display_name', 'auto_approve_cap_usd', 'session_budget_usd') OR key GLOB 'active_scene:*';
)sql");

  // 25: document paths the views refuse go to legacy_paths; the outbox starts empty; the next
  // sweep keeps every file. Also brings databases that ran earlier forms of 23 and 24 here.
  auto keep_doc_path = [](std::string_view rel, std::string_view col) {
    // Stores a full path, so the file can still be found once the column is emptied: an absolute
    // one goes in as it is, and a refused relative 'x' in the film '/film' goes in as '/film/x'.
    // If the film is missing, a relative path gives NULL, which legacy_paths.path allows. The
    // entry is filed under `col`, the name the column had before step 23 renamed it, so that it
    // matches the entries made from media columns in style and the lookup in clear_doc_path. OR
    // IGNORE leaves an entry alone that already exists for the same document and column. Documents
    // without such a path are skipped by IS NOT NULL.
    return fmt::format(R"sql(
INSERT OR IGNORE INTO legacy_paths (tbl, row_id, col, path)
SELECT 'project_files', f.id, '{1}', CASE WHEN substr(f.{0}, 1, 1) = '/' THEN f.{0} ELSE p.dir || '/' || f.{0} END
FROM project_files f LEFT JOIN projects p ON p.id = f.project_id
WHERE f.{0} IS NOT NULL AND NOT {2};)sql",
                       rel, col, rel_ok("f." + std::string(rel)));
  };
  // Empties the column of the documents whose path has gone to legacy_paths. It doesn't test the
  // path again but looks for the entry, so it can't clear a path that was not kept first; it also
  // clears one whose entry was already there before this step. `rel` and `col` must be the same
  // pair that keep_doc_path got: with a mismatched `col` it would look up another column's entries
  // and wipe paths that were never saved.
  auto clear_doc_path = [](std::string_view rel, std::string_view col) {
    // The value is '' and not NULL because rel_path is still NOT NULL, a rule the column kept
    // through its renaming. The two nullable columns get '' as well, so after this step NULL in
    // them still tells a document that had no such file from one whose path was set aside. Take a
    // document f1 with rel_path '/other/a.pdf' that the rule refuses: keep_doc_path adds
    // ('project_files', 'f1', 'path', '/other/a.pdf'), this sets its rel_path to '', and its
    // rel_text_path is untouched because that has no entry under 'text_path'.
    return fmt::format(R"sql(
UPDATE project_files SET {0} = ''
WHERE EXISTS (SELECT 1 FROM legacy_paths l
              WHERE l.tbl = 'project_files' AND l.row_id = project_files.id AND l.col = '{1}');)sql",
                       rel, col);
  };
  // A copy, since the constant is shared with step 23 and must stay as it is there. A database
  // that has just run step 23 already has the table, and a plain CREATE TABLE would then fail and
  // stop step 25. One that went through an earlier form of step 23 may come without it. Sharing
  // the text gives both the same columns and the same primary key, on which the OR IGNORE of
  // keep_doc_path relies.
  std::string step25 = legacy_paths;
  // The first "legacy_paths" in the text is the table name straight after "CREATE TABLE ", so the
  // statement becomes "CREATE TABLE IF NOT EXISTS legacy_paths (". The space at the end of the
  // inserted text keeps the words apart. This leans on the wording of the constant: were the table
  // renamed there, find would return npos and insert would throw std::out_of_range, and if a
  // comment naming the table were put above the statement, the words would land in that comment
  // and leave the CREATE as it was.
  step25.insert(step25.find("legacy_paths"), "IF NOT EXISTS ");
  // Each column's path is kept before it is cleared; the other way round, the clear would find no
  // new entry and leave the refused path in place. Deleting the outbox entries, which would have
  // NULL in the new project_id, does not restart their numbers: seq is AUTOINCREMENT, so the next
  // entry goes on after the highest one used so far. The setting is written only if there is at
  // least one film, so a new, empty database does not get it, and ON CONFLICT sets it back to '1'
  // where the key is there already. The ADD COLUMN lines make this a script to run once.
  s.push_back(step25 + keep_doc_path("rel_path", "path") + keep_doc_path("rel_text_path", "text_path") +
              keep_doc_path("rel_thumb_path", "thumb_path") + clear_doc_path("rel_path", "path") +
              clear_doc_path("rel_text_path", "text_path") + clear_doc_path("rel_thumb_path", "thumb_path") +
              R"sql(
ALTER TABLE sync_outbox ADD COLUMN project_id TEXT;
ALTER TABLE sync_outbox ADD COLUMN sent_at TEXT;
DELETE FROM sync_outbox;
INSERT INTO settings (key, value) SELECT 'sweep_skip_once', '1' WHERE EXISTS (SELECT 1 FROM projects)
ON CONFLICT (key) DO UPDATE SET value = excluded.value;
)sql");

  // 26: the sync worker's own state.
  s.emplace_back(R"sql(
ALTER TABLE sync_outbox ADD COLUMN batch_id TEXT;
ALTER TABLE sync_outbox ADD COLUMN reply_seq INTEGER;
ALTER TABLE sync_outbox ADD COLUMN base_version INTEGER;
CREATE INDEX outbox_batch ON sync_outbox (batch_id) WHERE batch_id IS NOT NULL;
CREATE TABLE sync_state (
  project_id TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL DEFAULT 0,
  head INTEGER NOT NULL DEFAULT 0,
  snapshot INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sync_versions (
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (tbl, row_id)
) WITHOUT ROWID;
CREATE TABLE sync_held (
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  col TEXT NOT NULL,
  value TEXT,
  seq INTEGER NOT NULL,
  PRIMARY KEY (tbl, row_id, col)
) WITHOUT ROWID;
CREATE TABLE sync_deferred (
  project_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  change TEXT NOT NULL,
  error TEXT,
  PRIMARY KEY (project_id, seq)
);
CREATE TABLE sync_rejected (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  project_id TEXT,
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  op TEXT NOT NULL,
  changed TEXT,
  reason TEXT NOT NULL
);
)sql");

  // 27: sync state per signed-in account; changes set aside for a reason that is not a conflict.
  s.emplace_back(R"sql(
CREATE TABLE sync_state_new (
  account_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  head INTEGER NOT NULL DEFAULT 0,
  snapshot INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, project_id)
);
INSERT INTO sync_state_new (account_id, project_id, cursor, head, snapshot)
SELECT COALESCE((SELECT value FROM settings WHERE key = 'user_id'), 'local'), project_id, cursor, head, snapshot
FROM sync_state;
DROP TABLE sync_state;
ALTER TABLE sync_state_new RENAME TO sync_state;
CREATE TABLE sync_flagged (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  account_id TEXT,
  project_id TEXT,
  tbl TEXT NOT NULL,
  row_id TEXT NOT NULL,
  op TEXT NOT NULL,
  changed TEXT,
  reason TEXT NOT NULL
);
)sql");

  // 28: the cloud media engine's register of files.
  s.emplace_back(R"sql(
CREATE TABLE media_files (
  project_id TEXT NOT NULL,
  rel TEXT NOT NULL,
  hash TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('original', 'size', 'file')),
  of_hash TEXT,
  of_size TEXT,
  bytes INTEGER NOT NULL,
  mime TEXT NOT NULL,
  here INTEGER NOT NULL DEFAULT 1,
  saved_at TEXT,
  save_id TEXT,
  parts TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  last_access INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project_id, rel)
);
CREATE INDEX media_files_unsaved ON media_files (next_try) WHERE saved_at IS NULL AND here = 1;
CREATE INDEX media_files_lru ON media_files (last_access) WHERE saved_at IS NOT NULL AND here = 1;
CREATE INDEX media_files_of ON media_files (project_id, of_hash, of_size);
CREATE TABLE media_scanned (
  project_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (project_id, hash)
) WITHOUT ROWID;
CREATE TABLE media_keep (
  project_id TEXT PRIMARY KEY
);
)sql");

  // 29: bringing local films into an account.
  s.emplace_back(R"sql(
CREATE TABLE bring_ins (
  project_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  claim_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting' CHECK (state IN ('waiting', 'claimed', 'sending', 'done')),
  old_dir TEXT,
  new_dir TEXT,
  missing INTEGER NOT NULL DEFAULT 0,
  copy_of TEXT,
  resent INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  done_at TEXT
);
CREATE TABLE bring_missing (
  project_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (project_id, hash)
) WITHOUT ROWID;
)sql");

  // 30: the Trash for films; the person's role in an account film.
  s.emplace_back(R"sql(
ALTER TABLE projects ADD COLUMN deleted_at TEXT;
ALTER TABLE projects ADD COLUMN role TEXT;
)sql");

  // 31: retries and what a film's card says while it cannot finish coming in.
  s.emplace_back(R"sql(
ALTER TABLE bring_ins ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bring_ins ADD COLUMN next_try INTEGER;
ALTER TABLE bring_ins ADD COLUMN error TEXT;
ALTER TABLE bring_ins ADD COLUMN failed TEXT CHECK (failed IN ('unsaved', 'room'));
ALTER TABLE bring_ins ADD COLUMN unsaved INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bring_ins ADD COLUMN checked_head INTEGER;
ALTER TABLE bring_ins ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;
)sql");

  // 32: films someone else shares with this person.
  s.emplace_back(R"sql(
CREATE TABLE project_shares (
  project_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  owner_json TEXT,
  ended_at TEXT
);
)sql");

  // 33: per-person composers and chats, signed notes and versions. What exists goes to the
  // film's owner.
  const std::string me = "(SELECT value FROM settings WHERE key = 'user_id')";
  // The six tables that gain a user_id in this step, written as a SQL list with its parentheses so
  // that it can stand right after IN. Four deletes below use it to forget the sync bookkeeping of
  // those tables. Of the outbox, only entries without a batch_id go; those already put in a batch
  // stay. In sync_deferred the table name sits inside the JSON of `change`, so that delete checks
  // json_valid first, as json_extract raises an error on malformed text; a row that isn't valid
  // JSON gives NULL, which is IN nothing, and stays.
  const std::string person_tables =
      "('generator_state', 'video_generator_state', 'conversations', 'messages', 'chat_turns', 'chat_steps')";
  // step5_owner is filled first because the later copies and updates look the owner up in it. A
  // film with the role 'editor' and an owner_json holding user_id "u1" gets 'u1'; if that JSON is
  // missing or invalid, the user_id setting is used, then 'local'. A film without one of the three
  // roles goes straight to the setting. The composer tables are rebuilt because ALTER TABLE can't
  // change a primary key; no table references them, so dropping them cascades nowhere. Chats must
  // be signed before their messages and turns, and turns before their steps, since each copies the
  // user_id of its parent row.
  s.push_back(R"sql(
CREATE TEMP TABLE step5_owner (project_id TEXT PRIMARY KEY, user_id TEXT NOT NULL);
INSERT INTO step5_owner (project_id, user_id)
SELECT p.id,
       CASE WHEN p.role IN ('admin', 'editor', 'viewer')
            THEN COALESCE((SELECT CASE WHEN json_valid(s.owner_json) THEN json_extract(s.owner_json, '$.user_id') END
                           FROM project_shares s WHERE s.project_id = p.id), )sql" +
              me + R"sql(, 'local')
            ELSE COALESCE()sql" + me + R"sql(, 'local') END
FROM projects p;
CREATE TABLE generator_state_new (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 0,
  prompt TEXT NOT NULL DEFAULT '',
  model_id TEXT NOT NULL,
  aspect TEXT NOT NULL DEFAULT '1:1',
  count INTEGER NOT NULL DEFAULT 4,
  reference_ids_json TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL,
  resolution TEXT,
  user_id TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
INSERT INTO generator_state_new (project_id, revision, prompt, model_id, aspect, count, reference_ids_json,
                                 updated_at, resolution, user_id)
SELECT g.project_id, g.revision, g.prompt, g.model_id, g.aspect, g.count, g.reference_ids_json, g.updated_at,
       g.resolution, COALESCE((SELECT o.user_id FROM step5_owner o WHERE o.project_id = g.project_id), 'local')
FROM generator_state g;
DROP TABLE generator_state;
ALTER TABLE generator_state_new RENAME TO generator_state;
CREATE TABLE video_generator_state_new (
  project_id TEXT NOT NULL REFERENCES projects(id),
  revision INTEGER NOT NULL DEFAULT 0,
  settings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
INSERT INTO video_generator_state_new (project_id, revision, settings_json, updated_at, user_id)
SELECT g.project_id, g.revision, g.settings_json, g.updated_at,
       COALESCE((SELECT o.user_id FROM step5_owner o WHERE o.project_id = g.project_id), 'local')
FROM video_generator_state g;
DROP TABLE video_generator_state;
ALTER TABLE video_generator_state_new RENAME TO video_generator_state;
ALTER TABLE conversations ADD COLUMN user_id TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN user_id TEXT NOT NULL DEFAULT '';
ALTER TABLE chat_turns ADD COLUMN user_id TEXT NOT NULL DEFAULT '';
ALTER TABLE chat_steps ADD COLUMN user_id TEXT NOT NULL DEFAULT '';
UPDATE conversations SET user_id = COALESCE(
  (SELECT o.user_id FROM step5_owner o WHERE o.project_id = conversations.project_id), 'local');
UPDATE messages SET user_id = COALESCE(
  (SELECT c.user_id FROM conversations c WHERE c.id = messages.conversation_id), 'local');
UPDATE chat_turns SET user_id = COALESCE(
  (SELECT c.user_id FROM conversations c WHERE c.id = chat_turns.conversation_id), 'local');
UPDATE chat_steps SET user_id = COALESCE(
  (SELECT t.user_id FROM chat_turns t WHERE t.id = chat_steps.turn_id), 'local');
CREATE INDEX conversations_person ON conversations (project_id, user_id, updated_at DESC);
ALTER TABLE notes ADD COLUMN author_id TEXT;
ALTER TABLE video_notes ADD COLUMN author_id TEXT;
ALTER TABLE video_marks ADD COLUMN author_id TEXT;
ALTER TABLE brief_versions ADD COLUMN author_id TEXT;
DELETE FROM sync_outbox WHERE batch_id IS NULL AND tbl IN )sql" +
              person_tables + R"sql(;
DELETE FROM sync_versions WHERE tbl IN )sql" +
              person_tables + R"sql(;
DELETE FROM sync_held WHERE tbl IN )sql" +
              person_tables + R"sql(;
DELETE FROM sync_deferred
WHERE (CASE WHEN json_valid(change) THEN json_extract(change, '$.entity') END) IN )sql" +
              person_tables + R"sql(;
DROP TABLE step5_owner;
)sql");

  // 34: workspaces.
  s.emplace_back(R"sql(
ALTER TABLE projects ADD COLUMN workspace_id TEXT;
CREATE TABLE workspaces (
  account_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  people INTEGER NOT NULL DEFAULT 0,
  changed TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id)
);
)sql");

  // 35: the agent's local state; tool calls scoped by film and chat; no earlier assistant
  // session carries over. Run again on databases that got an earlier form of this step, so
  // the tables it makes may be there already.
  s.emplace_back(R"sql(
CREATE TABLE IF NOT EXISTS agent_chat_state (
  chat_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL DEFAULT 'anthropic',
  model_id TEXT NOT NULL DEFAULT 'claude-fable-5-1',
  session_file TEXT,
  branch_file TEXT,
  branch_anchor TEXT
);
CREATE TABLE IF NOT EXISTS agent_turn_journal (
  turn_id TEXT PRIMARY KEY REFERENCES chat_turns(id) ON DELETE CASCADE,
  chat_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  session_file TEXT,
  pre_leaf TEXT,
  pending_json TEXT NOT NULL DEFAULT '[]',
  screen_text TEXT,
  retry_root TEXT,
  state TEXT NOT NULL CHECK (state IN ('prepared','running','done','error','interrupted','crashed')),
  last_seq INTEGER NOT NULL DEFAULT 0,
  recovered_at TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX IF NOT EXISTS agent_turn_journal_open ON agent_turn_journal (state, chat_id);
CREATE TABLE IF NOT EXISTS agent_pending_notes (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  source_key TEXT NOT NULL,
  note TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','delivered')),
  created_at TEXT NOT NULL,
  UNIQUE (chat_id, source_key)
);
CREATE INDEX IF NOT EXISTS agent_pending_notes_ready ON agent_pending_notes (chat_id, state, created_at);
CREATE TABLE tool_calls_scoped (
  project_id TEXT NOT NULL,
  chat_id TEXT NOT NULL DEFAULT '',
  turn_id TEXT NOT NULL DEFAULT '',
  tool_use_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  args_hash TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('pending','done')),
  result_json TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, chat_id, tool_use_id)
);
INSERT INTO tool_calls_scoped (project_id, chat_id, turn_id, tool_use_id, tool, args_hash, state, result_json,
                               created_at)
SELECT project_id, '', '', tool_use_id, tool, '', 'done', result_json, created_at FROM tool_calls;
DROP TABLE tool_calls;
ALTER TABLE tool_calls_scoped RENAME TO tool_calls;
CREATE INDEX tool_calls_chat_turn ON tool_calls (chat_id, turn_id, created_at);
CREATE TABLE IF NOT EXISTS agent_api_usage (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  job TEXT NOT NULL CHECK (job IN ('chat','brief','title')),
  source_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  estimated_usd REAL NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (source_id, message_id)
);
CREATE INDEX IF NOT EXISTS agent_api_usage_month ON agent_api_usage (user_id, created_at, provider_id, model_id);
DROP TABLE IF EXISTS assistant_processes;
ALTER TABLE conversations DROP COLUMN claude_session_id;
ALTER TABLE conversations DROP COLUMN branch_session;
ALTER TABLE conversations DROP COLUMN branch_anchor;
)sql");

  // 36: reply threads; the person's notifications.
  s.emplace_back(R"sql(
ALTER TABLE notes ADD COLUMN parent_id TEXT REFERENCES notes(id) ON DELETE CASCADE;
CREATE INDEX notes_parent ON notes (parent_id);
CREATE TABLE notifications (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor_id TEXT,
  actor_name TEXT NOT NULL,
  source TEXT NOT NULL,
  note_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  canvas_id TEXT,
  image_id TEXT,
  video_id TEXT,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  read_at TEXT,
  PRIMARY KEY (id, user_id)
);
CREATE INDEX notifications_person ON notifications (user_id, created_at);
CREATE TABLE notifications_banner (
  id TEXT PRIMARY KEY,
  at TEXT NOT NULL
);
)sql");

  // 37: giving scenes to people and approving shots; notifications that name no note.
  s.emplace_back(R"sql(
ALTER TABLE scenes ADD COLUMN assignee_id TEXT;
ALTER TABLE scenes ADD COLUMN assignee_name TEXT;
ALTER TABLE scenes ADD COLUMN assigned_by TEXT;
ALTER TABLE scenes ADD COLUMN assigned_at TEXT;
ALTER TABLE canvas_nodes ADD COLUMN approved_image_id TEXT;
ALTER TABLE canvas_nodes ADD COLUMN approved_by TEXT;
ALTER TABLE canvas_nodes ADD COLUMN approved_name TEXT;
ALTER TABLE canvas_nodes ADD COLUMN approved_at TEXT;
CREATE TABLE notifications_036 (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor_id TEXT,
  actor_name TEXT NOT NULL,
  source TEXT NOT NULL,
  note_id TEXT,
  thread_id TEXT,
  canvas_id TEXT,
  image_id TEXT,
  video_id TEXT,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  read_at TEXT,
  scene_id TEXT,
  node_id TEXT,
  PRIMARY KEY (id, user_id)
);
INSERT INTO notifications_036 (id, user_id, project_id, kind, actor_id, actor_name, source, note_id, thread_id,
                               canvas_id, image_id, video_id, text, created_at, read_at)
SELECT id, user_id, project_id, kind, actor_id, actor_name, source, note_id, thread_id, canvas_id, image_id, video_id,
       text, created_at, read_at
FROM notifications;
DROP TABLE notifications;
ALTER TABLE notifications_036 RENAME TO notifications;
CREATE INDEX notifications_person ON notifications (user_id, created_at);
)sql");
}

std::vector<std::string> make_steps() {
  // Two of the steps below move data in ways that are easy to break. In step 6 an asset whose
  // single variant has no name becomes one folder under the variant's id, while an asset 'Lamp'
  // with the variants '' and 'Old' becomes the folder 'Lamp' under its own id with the children
  // 'Default' and 'Old'. Step 9 keeps one reference picture per film and hash, the oldest and on a
  // tie the one with the smaller id, and sets idx to the number of pictures before it: 0 for the
  // first, 2 for the third. That keeps UNIQUE (run_id, idx) satisfied.
  std::vector<std::string> s;

  // 1: the first schema.
  s.emplace_back(R"sql(
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE,
  dir TEXT NOT NULL,
  context_path TEXT NOT NULL,
  context_hash TEXT,
  context_version INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE generator_state (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 0,
  prompt TEXT NOT NULL DEFAULT '',
  model_id TEXT NOT NULL,
  aspect TEXT NOT NULL DEFAULT '1:1',
  count INTEGER NOT NULL DEFAULT 4,
  reference_ids_json TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL
);
CREATE TABLE generator_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  snapshot_json TEXT NOT NULL,
  cause TEXT NOT NULL CHECK (cause IN ('assistant', 'send_to_generator')),
  created_at TEXT NOT NULL
);
CREATE TABLE runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  prompt TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  status TEXT NOT NULL,
  fal_request_id TEXT,
  fal_status_url TEXT,
  fal_response_url TEXT,
  fal_cancel_url TEXT,
  result_json TEXT,
  est_cost_usd REAL,
  auto_started INTEGER NOT NULL DEFAULT 0,
  status_note TEXT,
  error TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('user', 'assistant')),
  tool_use_id TEXT UNIQUE,
  retry_of TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX runs_project_created ON runs (project_id, created_at DESC);
CREATE TABLE uploads (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (purpose IN ('discussion', 'reference')),
  created_at TEXT NOT NULL
);
CREATE TABLE images (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  path TEXT NOT NULL,
  thumb_path TEXT NOT NULL,
  w INTEGER NOT NULL,
  h INTEGER NOT NULL,
  hash TEXT NOT NULL,
  liked INTEGER NOT NULL DEFAULT 0,
  liked_at TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (run_id, idx)
);
CREATE INDEX images_run ON images (run_id, idx);
CREATE INDEX images_liked ON images (project_id, liked, liked_at DESC);
CREATE TABLE run_references (
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  image_id TEXT,
  upload_id TEXT,
  PRIMARY KEY (run_id, position)
);
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL UNIQUE REFERENCES projects(id) ON DELETE CASCADE,
  claude_session_id TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  blocks_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE tool_calls (
  tool_use_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  result_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE assistant_processes (
  pid INTEGER PRIMARY KEY,
  started_at_unix INTEGER NOT NULL,
  exe TEXT NOT NULL,
  boot_time_unix INTEGER NOT NULL,
  project_id TEXT NOT NULL
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  ref_id TEXT,
  data_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql");

  // 2: one run per Generate press; the composer's resolution.
  s.emplace_back(R"sql(
ALTER TABLE runs ADD COLUMN intent_id TEXT;
CREATE UNIQUE INDEX runs_intent ON runs (intent_id) WHERE intent_id IS NOT NULL;
ALTER TABLE generator_state ADD COLUMN resolution TEXT;
)sql");

  // 3: upload thumbnails and sizes, hidden pictures, the prompt as sent.
  s.emplace_back(R"sql(
ALTER TABLE uploads ADD COLUMN thumb_path TEXT;
ALTER TABLE uploads ADD COLUMN w INTEGER;
ALTER TABLE uploads ADD COLUMN h INTEGER;
ALTER TABLE images ADD COLUMN hidden_at TEXT;
ALTER TABLE runs ADD COLUMN resolved_prompt TEXT;
CREATE INDEX uploads_hash ON uploads (project_id, sha256);
)sql");

  // 4: scenes; everything made so far goes into a first scene of its film.
  s.emplace_back(R"sql(
CREATE TABLE scenes (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX scenes_code ON scenes (project_id, code COLLATE NOCASE);
ALTER TABLE runs ADD COLUMN scene_id TEXT REFERENCES scenes(id);
ALTER TABLE images ADD COLUMN scene_id TEXT REFERENCES scenes(id);
CREATE INDEX runs_scene ON runs (project_id, scene_id, created_at DESC);
CREATE INDEX images_scene ON images (project_id, scene_id);
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at)
SELECT 'scn_' || lower(hex(randomblob(16))), p.id, 'S01',
       CASE WHEN EXISTS (SELECT 1 FROM runs r WHERE r.project_id = p.id) THEN 'Earlier work' ELSE '' END,
       )sql" NOW ", " NOW R"sql(
FROM projects p;
UPDATE runs SET scene_id = (SELECT s.id FROM scenes s WHERE s.project_id = runs.project_id)
WHERE scene_id IS NULL;
UPDATE images SET scene_id = (SELECT r.scene_id FROM runs r WHERE r.id = images.run_id)
WHERE scene_id IS NULL;
)sql");

  // 5: the asset-kind folders of every film; assets and their variants.
  s.emplace_back(R"sql(
ALTER TABLE scenes ADD COLUMN kind TEXT NOT NULL DEFAULT 'scene';
ALTER TABLE scenes ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, position)
SELECT 'scn_' || lower(hex(randomblob(16))), p.id, k.code, '', )sql" NOW ", " NOW R"sql(, k.kind, k.position
FROM projects p,
     (SELECT 'Characters' AS code, 'character' AS kind, 1 AS position
      UNION ALL SELECT 'Locations', 'location', 2
      UNION ALL SELECT 'Props', 'prop', 3
      UNION ALL SELECT 'Looks', 'look', 4) k
WHERE NOT EXISTS (SELECT 1 FROM scenes s WHERE s.project_id = p.id AND s.code = k.code COLLATE NOCASE)
ORDER BY p.id, k.position;
CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES scenes(id),
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX assets_name ON assets (project_id, name COLLATE NOCASE);
CREATE TABLE asset_variants (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  image_id TEXT NOT NULL REFERENCES images(id),
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX asset_variants_name ON asset_variants (asset_id, name COLLATE NOCASE);
CREATE UNIQUE INDEX asset_variants_image ON asset_variants (image_id);
ALTER TABLE run_references ADD COLUMN variant_id TEXT;
)sql");

  // 6: many chats per film, documents, the Brief's versions; assets and variants become
  // folders, keeping their ids.
  s.emplace_back(R"sql(-- foreign_keys: off
CREATE TABLE conversations_new (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kind TEXT NOT NULL DEFAULT 'chat' CHECK (kind IN ('chat', 'development')),
  title TEXT NOT NULL DEFAULT '',
  claude_session_id TEXT,
  branched_from TEXT,
  branch_session TEXT,
  branch_anchor TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO conversations_new (id, project_id, kind, title, claude_session_id, created_at, updated_at)
SELECT c.id, c.project_id, 'chat', '', c.claude_session_id, c.created_at,
       COALESCE((SELECT MAX(m.created_at) FROM messages m WHERE m.conversation_id = c.id), c.created_at)
FROM conversations c;
DROP TABLE conversations;
ALTER TABLE conversations_new RENAME TO conversations;
CREATE INDEX conversations_project ON conversations (project_id, updated_at DESC);
ALTER TABLE runs ADD COLUMN conversation_id TEXT;
CREATE TABLE project_files (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  text_path TEXT,
  thumb_path TEXT,
  pages INTEGER,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  in_project INTEGER NOT NULL DEFAULT 1,
  upload_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX project_files_project ON project_files (project_id, in_project, created_at DESC);
CREATE TABLE brief_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  author TEXT NOT NULL,
  note TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX brief_versions_project ON brief_versions (project_id, id DESC);
ALTER TABLE scenes ADD COLUMN parent_id TEXT;
ALTER TABLE scenes ADD COLUMN locked_image_id TEXT;
DROP INDEX scenes_code;
CREATE UNIQUE INDEX scenes_code ON scenes (project_id, code COLLATE NOCASE) WHERE kind NOT IN ('asset', 'variant');
CREATE UNIQUE INDEX scenes_asset_name ON scenes (project_id, code COLLATE NOCASE) WHERE kind = 'asset';
CREATE UNIQUE INDEX scenes_variant_name ON scenes (parent_id, code COLLATE NOCASE) WHERE kind = 'variant';
CREATE INDEX scenes_parent ON scenes (parent_id);
CREATE TEMP TABLE single_unnamed AS
SELECT a.id AS asset_id, v.id AS variant_id, v.image_id AS image_id
FROM assets a JOIN asset_variants v ON v.asset_id = a.id
WHERE v.name = '' AND (SELECT COUNT(*) FROM asset_variants x WHERE x.asset_id = a.id) = 1;
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, position, parent_id, locked_image_id)
SELECT u.variant_id, a.project_id, a.name, '', a.created_at, a.updated_at, 'asset', 0, a.folder_id, u.image_id
FROM assets a JOIN single_unnamed u ON u.asset_id = a.id;
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, position, parent_id, locked_image_id)
SELECT a.id, a.project_id, a.name, '', a.created_at, a.updated_at, 'asset', 0, a.folder_id, NULL
FROM assets a WHERE a.id NOT IN (SELECT asset_id FROM single_unnamed);
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, position, parent_id, locked_image_id)
SELECT v.id, a.project_id, CASE WHEN v.name = '' THEN 'Default' ELSE v.name END, '', v.created_at, v.updated_at,
       'variant', v.position, a.id, v.image_id
FROM asset_variants v JOIN assets a ON a.id = v.asset_id
WHERE a.id NOT IN (SELECT asset_id FROM single_unnamed);
DROP TABLE single_unnamed;
DROP TABLE asset_variants;
DROP TABLE assets;
)sql");

  // 7: how a chat got its name.
  s.emplace_back(R"sql(
ALTER TABLE conversations ADD COLUMN title_kind TEXT NOT NULL DEFAULT '';
UPDATE conversations SET title_kind = 'words' WHERE title != '';
)sql");

  // 8: what was made in an asset before it had variants belongs to its first variant.
  s.emplace_back(R"sql(
CREATE TEMP TABLE first_variant AS
SELECT a.id AS asset_id,
       (SELECT v.id FROM scenes v WHERE v.parent_id = a.id AND v.kind = 'variant'
        ORDER BY v.position, v.created_at LIMIT 1) AS variant_id
FROM scenes a
WHERE a.kind = 'asset' AND EXISTS (SELECT 1 FROM scenes v WHERE v.parent_id = a.id AND v.kind = 'variant');
UPDATE images SET scene_id = (SELECT f.variant_id FROM first_variant f WHERE f.asset_id = images.scene_id)
WHERE scene_id IN (SELECT asset_id FROM first_variant);
UPDATE runs SET scene_id = (SELECT f.variant_id FROM first_variant f WHERE f.asset_id = runs.scene_id)
WHERE scene_id IN (SELECT asset_id FROM first_variant);
UPDATE settings SET value = (SELECT f.variant_id FROM first_variant f WHERE f.asset_id = settings.value)
WHERE key LIKE 'active_scene:%' AND value IN (SELECT asset_id FROM first_variant);
DROP TABLE first_variant;
)sql");

  // 9: added batches and hidden runs; canvases, their nodes and notes; the status notes in the
  // page's words; old reference pictures become one added batch per film.
  s.emplace_back(R"sql(
ALTER TABLE runs ADD COLUMN source TEXT NOT NULL DEFAULT 'generated' CHECK (source IN ('generated', 'added'));
ALTER TABLE runs ADD COLUMN hidden_at TEXT;
ALTER TABLE runs ADD COLUMN added_from TEXT CHECK (added_from IN ('computer', 'pasted', 'chat'));
CREATE TABLE canvases (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  scene_id TEXT REFERENCES scenes(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 0,
  state_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX canvases_place ON canvases (project_id, IFNULL(scene_id, ''));
CREATE TABLE canvas_nodes (
  id TEXT PRIMARY KEY,
  canvas_id TEXT NOT NULL REFERENCES canvases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('card', 'group', 'shots', 'shot')),
  parent_id TEXT REFERENCES canvas_nodes(id) ON DELETE CASCADE,
  image_id TEXT REFERENCES images(id) ON DELETE CASCADE,
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  w REAL NOT NULL DEFAULT 0,
  h REAL NOT NULL DEFAULT 0,
  z REAL NOT NULL DEFAULT 0,
  name TEXT,
  folded INTEGER NOT NULL DEFAULT 0,
  data_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((kind = 'card') = (image_id IS NOT NULL))
);
CREATE INDEX canvas_nodes_canvas ON canvas_nodes (canvas_id);
CREATE INDEX canvas_nodes_image ON canvas_nodes (image_id);
CREATE INDEX canvas_nodes_parent ON canvas_nodes (parent_id);
CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  canvas_id TEXT REFERENCES canvases(id) ON DELETE CASCADE,
  node_id TEXT REFERENCES canvas_nodes(id) ON DELETE CASCADE,
  image_id TEXT REFERENCES images(id) ON DELETE CASCADE,
  x REAL NOT NULL,
  y REAL NOT NULL,
  text TEXT NOT NULL,
  author TEXT NOT NULL,
  done_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (node_id IS NULL OR image_id IS NULL),
  CHECK ((image_id IS NULL) = (canvas_id IS NOT NULL))
);
CREATE INDEX notes_image ON notes (image_id);
CREATE INDEX notes_node ON notes (node_id);
CREATE INDEX notes_canvas ON notes (canvas_id);
UPDATE runs SET status_note = CASE status_note
  WHEN 'Sending to fal' THEN 'Starting'
  WHEN 'Not sent: the app closed before sending. Safe to retry'
    THEN 'This never started, so nothing was made. Retry to start it.'
  WHEN 'fal stopped answering. Check again later; nothing was sent twice'
    THEN 'No answer yet. Check again in a bit; nothing will be made twice.'
  WHEN 'Checking with fal' THEN 'Checking'
  WHEN 'Waiting for fal capacity' THEN 'Waiting for the model'
  WHEN 'Rate limited' THEN 'The model is busy (try again in a minute)'
  WHEN 'Submission state unknown: check fal usage before retrying' THEN 'This may already have been made and charged.'
  WHEN 'Cancelled before it started (not billed)' THEN 'Cancelled before it started. Nothing was charged.'
  WHEN 'Cancelled. May still be billed by fal' THEN 'Cancelled. It may still be charged.'
  WHEN 'Results expired on fal before download; this run was likely billed'
    THEN 'The images expired before they arrived. This was probably charged.'
  WHEN 'Download failed; images are paid for. Retry download'
    THEN 'The images were made but didn''t arrive. Retry brings them in at no cost.'
  ELSE status_note END
WHERE status_note IS NOT NULL;
UPDATE runs SET status_note = NULL WHERE status_note = 'Downloading';
UPDATE runs SET status_note = 'Cancelled before it started. Nothing was charged.'
WHERE status = 'cancelled' AND status_note LIKE 'Replaced by %';
UPDATE runs SET status_note = CASE
    WHEN error LIKE 'fal blocked%' OR error LIKE '%content policy%' THEN 'The model wouldn''t make this (try other words)'
    WHEN error LIKE 'fal rejected the request (401)%' OR error LIKE 'fal rejected the request (403)%'
      THEN 'Your fal key was refused. Check it in Settings.'
    ELSE 'Didn''t work. Nothing was made; try again.' END
WHERE status = 'failed' AND status_note IS NULL;
UPDATE runs SET status_note = 'This may already have been made and charged.'
WHERE status = 'unknown' AND status_note IS NULL;
UPDATE runs SET status_note = 'The images were made but didn''t arrive. Retry brings them in at no cost.'
WHERE status = 'collect_failed' AND status_note IS NULL;
UPDATE runs SET status_note = 'Cancelled. It may still be charged.'
WHERE status = 'cancelled' AND status_note IS NULL;
CREATE TEMP TABLE legacy_pictures (id, project_id, path, thumb_path, w, h, sha256, created_at);
INSERT INTO legacy_pictures (id, project_id, path, thumb_path, w, h, sha256, created_at)
SELECT u.id, u.project_id, u.path, u.thumb_path, u.w, u.h, u.sha256, u.created_at
FROM uploads u
WHERE u.purpose = 'reference' AND u.thumb_path IS NOT NULL AND u.w IS NOT NULL AND u.h IS NOT NULL
UNION
SELECT u.id, u.project_id, u.path, u.thumb_path, u.w, u.h, u.sha256, u.created_at
FROM uploads u JOIN project_files f ON f.upload_id = u.id AND f.project_id = u.project_id
WHERE f.kind = 'image' AND f.in_project = 1
  AND u.thumb_path IS NOT NULL AND u.w IS NOT NULL AND u.h IS NOT NULL;
DELETE FROM legacy_pictures
WHERE EXISTS (SELECT 1 FROM legacy_pictures o
              WHERE o.project_id = legacy_pictures.project_id AND o.sha256 = legacy_pictures.sha256
                AND (o.created_at < legacy_pictures.created_at
                     OR (o.created_at = legacy_pictures.created_at AND o.id < legacy_pictures.id)));
INSERT OR IGNORE INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at,
                            scene_id, source, added_from)
SELECT 'run_added_' || project_id, project_id, 'added', '',
       json_object('prompt', '', 'model_id', 'added', 'aspect', 'auto', 'count', COUNT(*), 'references', json('[]')),
       'done', 'user', MIN(created_at), MIN(created_at), NULL, 'added', 'computer'
FROM legacy_pictures GROUP BY project_id;
INSERT OR IGNORE INTO images (id, run_id, project_id, idx, path, thumb_path, w, h, hash, liked, created_at, scene_id)
SELECT 'img_' || l.id, 'run_added_' || l.project_id, l.project_id,
       (SELECT COUNT(*) FROM legacy_pictures o
        WHERE o.project_id = l.project_id
          AND (o.created_at < l.created_at OR (o.created_at = l.created_at AND o.id < l.id))),
       l.path, l.thumb_path, l.w, l.h, l.sha256, 0, l.created_at, NULL
FROM legacy_pictures l;
DROP TABLE legacy_pictures;
)sql");

  // 10: per-folder picture counts, messages in order, pruning old events.
  s.emplace_back(R"sql(
CREATE INDEX images_scene_only ON images (scene_id);
CREATE INDEX messages_conversation ON messages (conversation_id, id);
CREATE INDEX events_ts ON events (ts);
)sql");

  // 11: who made each canvas revision.
  s.emplace_back(R"sql(
CREATE TABLE canvas_revisions (
  canvas_id TEXT NOT NULL REFERENCES canvases(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  origin TEXT NOT NULL,
  op_id TEXT,
  touched_json TEXT NOT NULL,
  PRIMARY KEY (canvas_id, revision)
);
)sql");

  // 12: exactly what a run sent, and when.
  s.emplace_back(R"sql(
ALTER TABLE runs ADD COLUMN sent_at TEXT;
ALTER TABLE runs ADD COLUMN sent_body_json TEXT;
)sql");

  // 13: the film's frame.
  s.emplace_back(R"sql(
ALTER TABLE projects ADD COLUMN frame_aspect TEXT NOT NULL DEFAULT '16:9';
ALTER TABLE brief_versions ADD COLUMN frame_aspect TEXT;
)sql");

  // 14: ThumbHashes, and finding pictures by hash.
  s.emplace_back(R"sql(
ALTER TABLE images ADD COLUMN thumbhash BLOB;
ALTER TABLE uploads ADD COLUMN thumbhash BLOB;
CREATE INDEX images_no_thumbhash ON images (hash) WHERE thumbhash IS NULL;
CREATE INDEX uploads_no_thumbhash ON uploads (sha256) WHERE thumbhash IS NULL;
CREATE INDEX images_hash ON images (hash);
CREATE INDEX uploads_sha ON uploads (sha256);
)sql");

  // 15: a deleted scene waits for Undo and frees its code.
  s.emplace_back(R"sql(
ALTER TABLE scenes ADD COLUMN deleted_at TEXT;
DROP INDEX scenes_code;
CREATE UNIQUE INDEX scenes_code ON scenes (project_id, code COLLATE NOCASE)
  WHERE kind NOT IN ('asset', 'variant') AND deleted_at IS NULL;
)sql");

  // 16: a refused key never names the provider.
  s.emplace_back(R"sql(
UPDATE runs SET status_note = 'Your key was refused. Check it in Settings.'
WHERE status_note = 'Your fal key was refused. Check it in Settings.';
UPDATE runs SET status_note = 'Paused: add your key in Settings.'
WHERE status_note = 'Paused: add your fal key in Settings.';
)sql");

  // 17: the assistant's turns and their steps.
  s.emplace_back(R"sql(
CREATE TABLE chat_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  after_message_id INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX chat_turns_by_chat ON chat_turns (conversation_id, id);
CREATE TABLE chat_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  turn_id INTEGER NOT NULL REFERENCES chat_turns(id) ON DELETE CASCADE,
  tool_use_id TEXT,
  icon TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT,
  state TEXT NOT NULL CHECK (state IN ('running', 'done', 'failed')),
  at TEXT NOT NULL
);
CREATE INDEX chat_steps_by_turn ON chat_steps (turn_id, id);
)sql");

  // 18: videos with their marks and notes, video runs and the video composer.
  s.emplace_back(R"sql(
CREATE TABLE videos (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  scene_id TEXT REFERENCES scenes(id),
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  poster_path TEXT,
  strip_path TEXT,
  w INTEGER NOT NULL,
  h INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  fps_num INTEGER NOT NULL,
  fps_den INTEGER NOT NULL,
  has_audio INTEGER NOT NULL DEFAULT 0,
  codec TEXT NOT NULL DEFAULT '',
  playable INTEGER NOT NULL DEFAULT 1,
  bytes INTEGER NOT NULL,
  hash TEXT NOT NULL,
  liked INTEGER NOT NULL DEFAULT 0,
  liked_at TEXT,
  hidden_at TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (run_id)
);
CREATE INDEX videos_scene ON videos (project_id, scene_id, created_at);
CREATE TABLE video_marks (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id),
  in_frame INTEGER NOT NULL,
  out_frame INTEGER NOT NULL,
  author TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  CHECK (in_frame >= 0 AND out_frame >= in_frame)
);
CREATE TABLE video_notes (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id),
  mark_id TEXT REFERENCES video_marks(id),
  frame INTEGER NOT NULL,
  parent_id TEXT REFERENCES video_notes(id),
  text TEXT NOT NULL,
  author TEXT NOT NULL,
  done_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX video_marks_video ON video_marks (video_id);
CREATE INDEX video_notes_video ON video_notes (video_id);
ALTER TABLE runs ADD COLUMN media TEXT NOT NULL DEFAULT 'image' CHECK (media IN ('image', 'video'));
ALTER TABLE runs ADD COLUMN batch_id TEXT;
ALTER TABLE runs ADD COLUMN frame_of_video_id TEXT REFERENCES videos(id);
ALTER TABLE runs ADD COLUMN frame_index INTEGER;
ALTER TABLE runs ADD COLUMN frame_ms INTEGER;
CREATE INDEX runs_batch ON runs (batch_id) WHERE batch_id IS NOT NULL;
CREATE UNIQUE INDEX runs_frame_once ON runs (frame_of_video_id, frame_index)
  WHERE frame_of_video_id IS NOT NULL AND hidden_at IS NULL;
ALTER TABLE run_references ADD COLUMN role TEXT NOT NULL DEFAULT 'ref' CHECK (role IN ('ref', 'start', 'end'));
CREATE TABLE video_generator_state (
  project_id TEXT PRIMARY KEY REFERENCES projects(id),
  revision INTEGER NOT NULL DEFAULT 0,
  settings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX runs_retry_of ON runs (retry_of) WHERE retry_of IS NOT NULL;
)sql");

  // 19: canvas cards may show a video. Foreign keys are off so dropping the old table does not
  // cascade to notes.
  s.emplace_back(R"sql(-- foreign_keys: off
CREATE TABLE canvas_nodes_new (
  id TEXT PRIMARY KEY,
  canvas_id TEXT NOT NULL REFERENCES canvases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('card', 'group', 'shots', 'shot')),
  parent_id TEXT REFERENCES canvas_nodes(id) ON DELETE CASCADE,
  image_id TEXT REFERENCES images(id) ON DELETE CASCADE,
  video_id TEXT REFERENCES videos(id) ON DELETE CASCADE,
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  w REAL NOT NULL DEFAULT 0,
  h REAL NOT NULL DEFAULT 0,
  z REAL NOT NULL DEFAULT 0,
  name TEXT,
  folded INTEGER NOT NULL DEFAULT 0,
  data_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((kind = 'card') = ((image_id IS NOT NULL) + (video_id IS NOT NULL) = 1)),
  CHECK (kind = 'card' OR (image_id IS NULL AND video_id IS NULL))
);
INSERT INTO canvas_nodes_new (id, canvas_id, kind, parent_id, image_id, video_id, x, y, w, h, z, name, folded,
                              data_json, created_at, updated_at)
SELECT id, canvas_id, kind, parent_id, image_id, NULL, x, y, w, h, z, name, folded, data_json, created_at, updated_at
FROM canvas_nodes;
DROP TABLE canvas_nodes;
ALTER TABLE canvas_nodes_new RENAME TO canvas_nodes;
CREATE INDEX canvas_nodes_canvas ON canvas_nodes (canvas_id);
CREATE INDEX canvas_nodes_image ON canvas_nodes (image_id);
CREATE INDEX canvas_nodes_parent ON canvas_nodes (parent_id);
CREATE INDEX canvas_nodes_video ON canvas_nodes (video_id) WHERE video_id IS NOT NULL;
)sql");

  // Has to come after step 19 is in the list, both for the numbering and because step 20 starts
  // from the tables of steps 1, 6 and 17. It replaces their integer ids with text ones and keeps
  // the old number in `seq`, which is how rows find each other while being copied. A turn's
  // after_message_id becomes the id of the message with the highest old number not above it: in a
  // chat with messages 4 and 9, a turn after 7 gets the new id of message 4, and a turn after 0
  // gets NULL.
  add_sync_steps(s);
  // At this point there are 37 scripts, 19 from here and 18 from add_sync_steps, so s[0] is step 1
  // and s[19] is step 20. They are not made to be repeated: a second run of step 1 or step 30, for
  // instance, fails because plain CREATE TABLE and ADD COLUMN refuse a name that exists. Whoever
  // runs them therefore has to record how far a database has come and go on from there.
  return s;
}

#undef NOW

}  // namespace

// Gives read access to the list without copying it. The span points into a vector that lives until
// the program ends, so callers may hold on to it and to the strings in it, and later calls return
// the same elements. The size of the span is also the number of the newest step, which changes
// only by adding scripts in the functions above.
std::span<const std::string> steps() {
  // Built on the first call and not at program start, so a program that asks for no steps pays
  // nothing. The language makes this initialization safe when several threads call at once: one
  // builds and the others wait. If make_steps throws, for lack of memory for example, `all` counts
  // as not yet built and the next call tries again. Being const, the vector is not changed
  // afterwards, so no lock is needed to read it.
  static const std::vector<std::string> all = make_steps();
  // The vector converts to a span, which holds just a pointer and a length. This is sound only
  // because `all` is static; with an ordinary local the span would dangle as soon as the function
  // returned.
  return all;
}

}  // namespace quorvella_core::db
