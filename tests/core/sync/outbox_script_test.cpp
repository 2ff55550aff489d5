// A fixed script of writes over every kind of synced table, and the outbox it leaves, compared
// byte for byte with the one recorded in outbox_script.golden (regenerate with
// QUORVELLA_WRITE_GOLDEN=1). Mutation ids are fixed; the stamps are checked for their shape.
#include <gtest/gtest.h>

#include <cctype>

#include "core/db/tx.hpp"
#include "core/sync/context.hpp"
#include "tests/core/sync/outbox_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace sync = quorvella_core::sync;
using quorvella_core::Result;

// Each step runs in a unit of its own with the mutation id "mut_<n>" under its origin.
struct Step {
  sync::Origin origin;
  const char* sql;
};

// The order matters: later steps change rows that earlier ones made, and a step's place gives its
// mutation id. A step put in the middle would renumber all that follow. The pull step is the
// seventh; its write stays out of the outbox but still uses up "mut_7", so the last step is
// "mut_8".
const Step script[] = {
    {sync::you,
     "INSERT INTO scenes (id, project_id, code, title, created_at, updated_at) VALUES ('scn_b', 'prj_a', 'S02', "
     "'Dawn', 't1', 't1');"
     "INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind) VALUES ('scn_c', 'prj_a', 'Hero', 't1', "
     "'t1', 'asset');"},
    {sync::you, "UPDATE scenes SET title = 'Dusk', position = 3, updated_at = 't2' WHERE id = 'scn_b';"
                "UPDATE scenes SET updated_at = 't3' WHERE id = 'scn_b';"},
    {sync::assistant,
     "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
     "scene_id) VALUES ('run_a', 'prj_a', 'm', 'a \"quoted\" prompt', '{\"n\":1}', 'done', 'user', 't', 't', 'scn_b');"
     "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, thumbhash, scene_id) "
     "VALUES ('img_a', 'run_a', 'prj_a', 0, 4, 3, 'ab', 't', x'00ff10', 'scn_b');"
     "UPDATE images SET liked = 1, liked_at = 't4', thumbhash = x'aa' WHERE id = 'img_a';"},
    {sync::you,
     "INSERT INTO canvas_nodes (id, canvas_id, kind, x, y, created_at, updated_at) VALUES ('nd_a', 'cnv_a', 'group', "
     "1.5, -2.25, 't', 't');"
     "INSERT INTO notes (id, project_id, canvas_id, node_id, x, y, text, author, created_at, updated_at) "
     "VALUES ('note_a', 'prj_a', 'cnv_a', 'nd_a', 0, 0, 'line one\nline two ☃', 'me', 't', 't');"
     "UPDATE notes SET text = 'edited', done_at = 't5' WHERE id = 'note_a';"
     "UPDATE canvas_nodes SET x = 10, folded = 1 WHERE id = 'nd_a';"},
    {sync::you,
     "INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_a', 'u1', '{\"zoom\":1}');"
     "UPDATE canvas_views SET state_json = '{\"zoom\":2}' WHERE canvas_id = 'cnv_a';"
     "INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'theme', 'dark');"
     "UPDATE user_settings SET value = 'light';"},
    {sync::system,
     "UPDATE canvas_views SET state_json = '{\"zoom\":3}';"
     "DELETE FROM user_settings;"
     "DELETE FROM notes WHERE id = 'note_a';"
     "DELETE FROM images WHERE id = 'img_a';"
     "UPDATE scenes SET deleted_at = 't6' WHERE id = 'scn_c';"},
    {sync::pull, "UPDATE scenes SET title = 'Pulled' WHERE id = 'scn_b';"},
    {sync::you, "DELETE FROM canvas_views; DELETE FROM scenes WHERE id = 'scn_c';"},
};

// This is the file in the source tree, so regenerating changes the recorded copy itself.
const fs::path golden = fs::path(quorvella_test::paths::source_dir) / "tests/core/sync/outbox_script.golden";

TEST(OutboxScript, TheFixedScriptLeavesTheRecordedOutbox) {
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  // Seeded under "pull", the film leaves the outbox empty for the script's first write.
  quorvella_test::seed_film(d);
  int n = 0;
  for (const Step& step : script) {
    const std::string id = "mut_" + std::to_string(++n);
    // The origin is given twice: as the thread's label around the unit, and to begin together with
    // the id.
    auto done = sync::as_origin(step.origin, [&] {
      return d.atomic([&](db::Tx& tx) -> Result<void> {
        // This has to come before the step's SQL and on the same connection, so that the writes
        // are recorded under this id. If it fails, the SQL isn't run.
        BOOST_OUTCOME_TRY(sync::begin(tx.connection(), step.origin, id));
        return tx.connection().exec(step.sql);
      });
    });
    ASSERT_TRUE(done) << step.sql << ": " << done.error().to_string();
  }
  // In SQL, joining NULL to a text gives NULL, so without IFNULL one empty column would lose the
  // whole line. The last field, typeof(changed), tells a real NULL from a text "-". The time stamp
  // is left out because it differs on every run.
  const std::string outbox = quorvella_test::rows(
      *d.read(),
      "SELECT seq || '|' || mutation_id || '|' || origin || '|' || tbl || '|' || row_id || '|' || op || '|' || "
      "IFNULL(changed, '-') || '|' || IFNULL(project_id, '-') || '|' || IFNULL(sent_at, '-') || '|' || "
      "IFNULL(batch_id, '-') || '|' || IFNULL(reply_seq, '-') || '|' || IFNULL(base_version, '-') || '|' || "
      "typeof(changed) || char(10) FROM sync_outbox ORDER BY seq");
  // The variable only has to be set, whatever its value. The file is written before the
  // comparison, so a regenerating run compares the outbox with itself.
  if (std::getenv("QUORVELLA_WRITE_GOLDEN") != nullptr) quorvella_test::write_file(golden, outbox);
  EXPECT_EQ(outbox, quorvella_test::read_file(golden));

  // Each stamp is UTC to the millisecond: "2024-01-02T03:04:05.678Z".
  auto stamped = [](const std::string& at) {
    // A "d" stands for any digit and the other characters for themselves. Only the shape is
    // checked, so a month "99" would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (at.size() != shape.size()) return false;
    for (std::size_t i = 0; i < at.size(); ++i) {
      // isdigit is undefined for negative values, which a plain char can have, hence the cast.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(at[i])) : at[i] != shape[i]) return false;
    }
    return true;
  };
  const std::string stamps = quorvella_test::rows(*d.read(), "SELECT at FROM sync_outbox ORDER BY seq");
  // The rows come back joined by commas, and a stamp has none of its own. For the last stamp find
  // gives npos: substr then takes the rest and the loop ends. An empty outbox gives one empty
  // piece, which fails the check.
  for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
    end = stamps.find(',', start);
    EXPECT_TRUE(stamped(stamps.substr(start, end - start))) << stamps;
  }
}

}  // namespace
