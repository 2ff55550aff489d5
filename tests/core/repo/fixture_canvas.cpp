/*
 * Writes one canvas node or one note straight into its table, with absent optional fields of the
 * seed stored as SQL NULL.
 */
#include "tests/core/repo/fixture_canvas.hpp"

#include <fmt/format.h>

namespace quorvella_test {

namespace {
// Adds the quotes itself, so its placeholders in the statements below stand bare: a present n1
// becomes 'n1' in quotes, an absent value the word NULL. Nothing is escaped, so a seed must hold
// no single quote.
std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }
}  // namespace

void node(const Repo& r, const std::string& id, const std::string& canvas, const NodeSeed& seed) {
  r.sql(fmt::format("INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, image_id, z, data_json, created_at, "
                    "updated_at) VALUES ('{}', '{}', '{}', {}, {}, {}, '{}', '{}', '{}')",
                    id, canvas, seed.kind, sql_text(seed.parent), sql_text(seed.image), seed.z, seed.data, at(1),
                    at(1)));
}

void note(const Repo& r, const std::string& id, const std::string& project, const NoteSeed& seed) {
  // The position is fixed at 0, 0, and created_at fills updated_at too.
  r.sql(fmt::format("INSERT INTO notes (id, project_id, canvas_id, node_id, image_id, x, y, text, author, author_id, "
                    "parent_id, done_at, created_at, updated_at) VALUES ('{}', '{}', {}, {}, {}, 0, 0, '{}', '{}', {}, "
                    "{}, {}, '{}', '{}')",
                    id, project, sql_text(seed.canvas), sql_text(seed.node), sql_text(seed.image), seed.text,
                    seed.author, sql_text(seed.author_id), sql_text(seed.parent), sql_text(seed.done_at),
                    seed.created_at, seed.created_at));
}

}  // namespace quorvella_test
