#include "core/db/steps.hpp"

#include <vector>

namespace quorvella_core::db {

namespace {

// Steps stamp what they write with whole seconds.
#define NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

std::vector<std::string> make_steps() {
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

  return s;
}

#undef NOW

}  // namespace

std::span<const std::string> steps() {
  static const std::vector<std::string> all = make_steps();
  return all;
}

}  // namespace quorvella_core::db
