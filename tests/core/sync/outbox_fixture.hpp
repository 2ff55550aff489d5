#pragma once
// One film in an opened database, and the outbox read back as text.

#include <string>

#include "core/db/db.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

// A film "prj_a" with a scene "scn_a" and a canvas "cnv_a", written under "pull" so that they
// stay out of the outbox.
constexpr const char* film_rows =
    "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
    "VALUES ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', 't0');"
    "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_a', 'S01', 't0', 't0');"
    "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) "
    "VALUES ('cnv_a', 'prj_a', 'scn_a', 't0', 't0');";

inline void seed_film(const quorvella_core::db::Db& d) {
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { exec(*d.conn(), film_rows); });
}

// The outbox entries after `seq` as "tbl|row_id|op|changed|project_id" lines joined by ",".
inline std::string outbox_after(const quorvella_core::db::Db& d, int seq = 0) {
  return rows(*d.read(), "SELECT tbl, row_id, op, changed, project_id FROM sync_outbox WHERE seq > " +
                             std::to_string(seq) + " ORDER BY seq");
}

inline int last_seq(const quorvella_core::db::Db& d) {
  return d.read()->query_value<int>("SELECT IFNULL(max(seq), 0) FROM sync_outbox").value();
}

}  // namespace quorvella_test
