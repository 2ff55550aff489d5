// An account taking over a folder of 100,000 messages, 100,000 steps and 100,000 unsent outbox
// rows: `ensure_owner` against the same copies and deletes on a bare connection to a copy of the
// folder, its capture triggers dropped and the outbox rows they would write inserted by one
// INSERT … SELECT a table; beside it, the longest a writer waits meanwhile.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/account/folders/owner.hpp"
#include "core/db/db.hpp"
#include "core/sync/capture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace folders = quorvella_core::account::folders;
using quorvella_bench::checked;

// An odd count, so the median is a time that was measured. A round uses three copies of the seeded
// folder, 15 in all.
constexpr int runs = 5;

// The signed-out person's rows: one chat of 100,000 messages and one turn of 100,000 steps, their
// unsent inserts in the outbox, a generator state, a setting, a canvas view and a camera.
constexpr std::string_view seed = R"sql(
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', '2024-01-01T00:00:00Z');
INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_a', 'prj_a', 'x', 'x');
INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES ('chat_a', 'prj_a', 'x', 'x', 'local');
INSERT INTO chat_turns (id, seq, conversation_id, started_at, user_id) VALUES ('turn_a', 1, 'chat_a', 'x', 'local');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)
SELECT 'msg_' || i, i, 'chat_a', 'user', '[{"type":"text","text":"a line of the chat"}]', 'x', 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO chat_steps (id, seq, turn_id, icon, title, state, at, user_id)
SELECT 'step_' || i, i, 'turn_a', 'tool', 'Looked at the film', 'done', 'x', 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at)
SELECT 'mut_' || (i / 50), 'you', 'messages', json_array('msg_' || i, 'local'), 'insert', NULL, 'x' FROM n;
INSERT INTO generator_state (project_id, model_id, updated_at, user_id) VALUES ('prj_a', 'm', 'x', 'local');
INSERT INTO user_settings (user_id, key, value) VALUES ('local', 'session_budget_usd', '5');
INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_a', 'local', '{}');
INSERT INTO settings (key, value) VALUES ('canvas_camera:local:cnv_a', '{"x":0}');
)sql";

// Tables whose rows keep their place and only change `user_id`. The seed puts nothing in
// notifications, so its update finds no row of its own.
constexpr const char* moved[] = {"conversations", "messages", "chat_turns", "chat_steps", "notifications"};
// Tables whose key includes `user_id`, as `key_of` shows: their rows are inserted again under the
// new person, reported in the outbox, and the old ones deleted.
constexpr const char* copied[] = {"generator_state", "video_generator_state", "canvas_views", "user_settings"};

// The key of a copy as the capture writes it: a JSON array of the key columns, user_id the new one.
std::string key_of(std::string_view table) {
  // What is returned is an SQL expression that the INSERT … SELECT works out for its rows, not a
  // finished key. The order of the parts differs by table: the view of cnv_a becomes
  // ["cnv_a","u-a"], while a setting starts with the person. Both generator tables take the last
  // line, and so would a table added to `copied` without a case here.
  if (table == "user_settings") return "json_array('u-a', key)";
  if (table == "canvas_views") return "json_array(canvas_id, 'u-a')";
  return "json_array(project_id, 'u-a')";
}

// Prints how long each of its two units took.
void reference(const fs::path& file) {
  auto c = checked([&] { return db::Connection::open(file, db::OpenFlags::read_write_create); });
  checked([&] { return c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON"); });
  // With the triggers in place the updates and copies below would write outbox rows of their own,
  // on top of those inserted by hand.
  checked([&] { return quorvella_core::sync::drop_triggers(c); });
  // IMMEDIATE takes the write lock at the start instead of at the first update, and the five moves
  // share one commit.
  std::string first = "BEGIN IMMEDIATE;";
  for (const char* t : moved) first += fmt::format("UPDATE {} SET user_id = 'u-a' WHERE user_id = 'local';", t);
  first += "COMMIT;";
  std::string second = "BEGIN IMMEDIATE;";
  const char* all[] = {"generator_state", "video_generator_state", "conversations", "messages",     "chat_turns",
                       "chat_steps",      "canvas_views",          "user_settings", "notifications"};
  for (const char* t : all) {
    // The column list comes from the table itself, so the copy follows the schema. With the
    // columns canvas_id, user_id and state_json, `target` names all three and `source` is
    // "canvas_id", 'u-a', "state_json": just the person is replaced.
    auto cols = checked([&] { return quorvella_core::sync::columns(c, t); });
    std::string target;
    std::string source;
    for (const auto& col : cols) {
      target += (target.empty() ? "" : ", ") + fmt::format("\"{}\"", col.name);
      source += (source.empty() ? "" : ", ") + (col.name == "user_id" ? std::string("'u-a'") : "\"" + col.name + "\"");
    }
    // OR IGNORE keeps a row the account already has under the same key; the signed-out person's
    // version of it then goes with the DELETE below.
    second +=
        fmt::format("INSERT OR IGNORE INTO {0} ({1}) SELECT {2} FROM {0} WHERE user_id = 'local';", t, target, source);
    // This picks up whatever belongs to u-a in the table, which here is the copies just made, as
    // the seed has no rows of that person. It runs before display_name is added at the end, so
    // that setting gets its own outbox row there and isn't reported twice.
    if (std::find(std::begin(copied), std::end(copied), std::string_view(t)) != std::end(copied)) {
      second += fmt::format(
          "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at) "
          "SELECT 'mut_ref', 'system', '{0}', {1}, 'insert', NULL, 'x' FROM {0} WHERE user_id = 'u-a';",
          t, key_of(t));
    }
    second += fmt::format("DELETE FROM {} WHERE user_id = 'local';", t);
    // Unsent changes that name the old person would send rows that are gone. The comparison is
    // with whole elements of the key, so ["msg_1","local"] matches and the new ["cnv_a","u-a"]
    // stays, as do rows already sent. `json_valid` is there because `json_each` raises an error on
    // text that isn't JSON.
    second += fmt::format(
        "DELETE FROM sync_outbox WHERE sent_at IS NULL AND tbl = '{}' AND json_valid(row_id) "
        "AND EXISTS (SELECT 1 FROM json_each(sync_outbox.row_id) WHERE value = 'local');",
        t);
  }
  // The prefix canvas_camera:local: is 20 characters long, so substr from 21 gives what follows
  // it: canvas_camera:local:cnv_a becomes canvas_camera:u-a:cnv_a. Another length of name in the
  // prefix needs another number.
  second +=
      "INSERT OR IGNORE INTO settings (key, value) SELECT 'canvas_camera:u-a:' || substr(key, 21), value FROM settings "
      "WHERE key GLOB 'canvas_camera:local:*';"
      "DELETE FROM settings WHERE key GLOB 'canvas_camera:local:*';"
      "INSERT INTO settings (key, value) VALUES ('user_id', 'u-a') ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value;"
      "INSERT INTO user_settings (user_id, key, value) VALUES ('u-a', 'display_name', 'Ada');"
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at) "
      "VALUES ('mut_ref', 'system', 'user_settings', json_array('u-a', 'display_name'), 'insert', NULL, 'x');"
      "COMMIT;";
  // The moves have to come first. After them the moved tables hold no local rows, so their INSERT
  // and DELETE in the second unit find nothing to do. These two times cover the SQL alone, while
  // `main` times the whole call, with the opening and the dropping of triggers.
  const double moves = quorvella_bench::median_ms(1, [&] { checked([&] { return c.exec(first); }); });
  const double copies = quorvella_bench::median_ms(1, [&] { checked([&] { return c.exec(second); }); });
  std::printf("  reference: moves %.1f ms, copies and deletes %.1f ms\n", moves, copies);
}

// What a take-over left: the rows of each person and the unsent outbox.
std::string state_of(const db::Connection& c) {
  // The counts are cast to text so that one string query serves all four questions. The answer
  // reads like "100000 100000 … u-a ", which compares how many rows are left, not what is in them.
  std::string out;
  for (const char* q : {"SELECT CAST(count(*) AS TEXT) FROM messages WHERE user_id = 'u-a'",
                        "SELECT CAST(count(*) AS TEXT) FROM chat_steps WHERE user_id = 'u-a'",
                        "SELECT CAST(count(*) AS TEXT) FROM sync_outbox WHERE sent_at IS NULL",
                        "SELECT value FROM settings WHERE key = 'user_id'"}) {
    out += checked([&] { return c.query_value<std::string>(q); }) + " ";
  }
  return out;
}

}  // namespace

int main() {
  const quorvella_bench::Scratch dir("ownership");
  const fs::path seeded = dir.path() / "seeded" / "quorvella.db";
  fs::create_directories(seeded.parent_path());
  { (void)quorvella_bench::seeded_db(seeded, seed); }
  std::printf("load before: ");
  // The text has no newline and would wait in this process's buffer, coming out after the line the
  // command prints.
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");

  int copies = 0;
  auto fresh = [&] {
    const fs::path file = dir.path() / std::to_string(++copies) / "quorvella.db";
    fs::create_directories(file.parent_path());
    // Only the main file is taken, so the seeded database has to be let go before the first copy,
    // as the block above does.
    fs::copy_file(seeded, file);
    return file;
  };

  std::vector<double> ours;
  std::vector<double> ref;
  std::vector<double> holds;
  std::string ours_state;
  std::string ref_state;
  for (int i = 0; i < runs; ++i) {
    {
      // Opened before the clock starts, so the time is that of `ensure_owner` alone; the block
      // closes it before the other side begins.
      const db::Db d = quorvella_bench::opened(fresh());
      ours.push_back(quorvella_bench::median_ms(
          1, [&] { (void)checked([&] { return folders::ensure_owner(d, "u-a", "Ada"); }); }));
      ours_state = state_of(*d.conn());
    }
    {
      // The state is read through a new connection once `reference` has closed its own, so it
      // shows what was committed.
      const fs::path file = fresh();
      ref.push_back(quorvella_bench::median_ms(1, [&] { reference(file); }));
      auto c = checked([&] { return db::Connection::open(file, db::OpenFlags::read_only); });
      ref_state = state_of(c);
    }
    {
      // On a copy of its own, because a writer trying for the lock would slow the call timed
      // above.
      const db::Db d = quorvella_bench::opened(fresh());
      holds.push_back(quorvella_bench::writer_wait_ms(
          d, 1, [&] { (void)checked([&] { return folders::ensure_owner(d, "u-a", "Ada"); }); }));
    }
  }
  // The times compare only if both sides did the same work, so a difference ends the run before
  // the figure. The strings are overwritten in each round, and these are the last round's.
  if (ours_state != ref_state) {
    std::fprintf(stderr, "the two sides disagree: ours %s, reference %s\n", ours_state.c_str(), ref_state.c_str());
    return 1;
  }
  std::printf("goal: at most 1.2x; left: %s\n", ours_state.c_str());
  // One reading for the whole process after both sides have run, given to both, so only the times
  // tell them apart.
  const long peak = quorvella_bench::peak_kib();
  quorvella_bench::figure("ensure_owner of 100,000 messages, 100,000 steps, 100,000 unsent rows",
                          "bare connection, no triggers", {quorvella_bench::median(ours), peak},
                          {quorvella_bench::median(ref), peak});
  std::printf("longest writer wait during ensure_owner: %.1f ms (median of %d)\n", quorvella_bench::median(holds),
              runs);
  std::printf("load after: ");
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
