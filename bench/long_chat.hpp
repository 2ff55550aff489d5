/*
 * Runs one SQL script in a single transaction that builds a project, its conversation, then
 * messages, turns and steps, parents before the rows that name them. Bulk rows come from recursive
 * counters, and their ids, times and texts are computed from the counter alone, so each load gives
 * the same data.
 */
#pragma once
// One film's chat of 2,000 messages and 500 turns of 10 steps each, as the chat benchmarks read it.

namespace quorvella_bench {

// A counter's bound is its last index, so `i < 1999` gives rows 0 to 1999. Each turn follows a
// user message: turn 499 names message 499 * 4 = 1996, and 1996 % 4 is 0. Step 4999 is the tenth
// of turn 4999 / 10 = 499. Messages are a second apart but turns a minute, so match them by id,
// not by time.
inline constexpr const char* long_chat_seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
INSERT INTO conversations (id, project_id, kind, title, created_at, updated_at, user_id)
VALUES ('conv_000', 'prj_1', 'chat', 'Night scene', '2024-01-01T00:00:00.000000000Z',
        '2024-01-01T00:00:00.000000000Z', 'local');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)
SELECT printf('msg_%06d', i), i + 1, 'conv_000',
       CASE i % 4 WHEN 0 THEN 'user' WHEN 3 THEN 'notice' ELSE 'assistant' END,
       json_object('text', 'We talked about shot ' || i || ' of the night scene and its lighting plan, '
                           || 'with the crew and the cast on set at dawn'),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO chat_turns (id, seq, conversation_id, after_message_id, started_at, ended_at, user_id)
SELECT printf('turn_%03d', i), i + 1, 'conv_000', printf('msg_%06d', i * 4),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S.500000000Z', 1704067200 + i * 60 + 30, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, detail, state, at, user_id)
SELECT printf('step_%04d', i), i % 10 + 1, printf('turn_%03d', i / 10), printf('call_%04d', i), 'read',
       'Reading the script', 'page ' || i, 'done',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + (i / 10) * 60 + i % 10, 'unixepoch'), 'local' FROM n;
COMMIT;
)sql";

}  // namespace quorvella_bench
