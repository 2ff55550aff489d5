// A film of 100,000 rows taken whole: the snapshot's steps (slices, prune, finish) from an answer
// in memory, against inserting the same rows plainly in one transaction; with the writer's
// longest hold (the longest step) and the peak memory of the run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/snapshot.hpp"

namespace {

namespace db = quorvella_core::db;
namespace json = boost::json;
namespace worker = quorvella_core::sync::worker;
using quorvella_bench::checked;

// Loads the same made-up film into two databases with the same seed and compares the times.
// `answer` builds the film as JSON and `SnapshotRows::of` turns it into the rows both sides use.
// `plain` inserts them in one transaction; `main` then takes them through the snapshot's steps in
// their required order: slices until the last row is in, a prune for each film table, then the
// finish. Each slice and prune is also timed alone to find the longest.
constexpr int rows = 100'000;

// The film must exist before its rows arrive: the scenes and the canvas in the answer name prj_b
// as their project.
const std::string seed = R"sql(
INSERT INTO settings (key, value) VALUES ('user_id', 'user-1');
INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role)
VALUES ('prj_b', 'B', 'b', '/f/b', '/f/b/context.md', 't', 'user-1', 'owner');
)sql";

// 1,000 scenes and 99,000 cards on their canvases, as the server would send them.
json::value answer() {
  // Versions run on without a gap across the tables: scenes 1 to 1,000, the canvas 1,001, cards
  // from 1,002. The last card, i = 98,998, gets 100,000, which is also the head_seq.
  json::array scenes, canvases, nodes;
  for (int i = 0; i < 1000; ++i) {
    scenes.push_back(json::object{{"row", json::object{{"id", fmt::format("scn_{}", i)}, {"project_id", "prj_b"},
                                                       {"code", fmt::format("S{:04}", i)}, {"title", "A scene"},
                                                       {"created_at", "t"}}},
                                  {"version", i + 1}});
  }
  canvases.push_back(json::object{
      {"row", json::object{{"id", "cnv_b"}, {"project_id", "prj_b"}, {"created_at", "t"}}}, {"version", 1001}});
  // The 1,000 scenes and one canvas are taken off, so the total is exactly `rows`. Cards lie on a
  // grid 997 wide: i = 1,000 gives x 3, y 1, so no two share a place.
  for (int i = 0; i < rows - 1001; ++i) {
    nodes.push_back(json::object{{"row", json::object{{"id", fmt::format("nod_{}", i)}, {"canvas_id", "cnv_b"},
                                                      {"kind", "group"}, {"x", i % 997}, {"y", i / 997},
                                                      {"created_at", "t"}}},
                                 {"version", 1002 + i}});
  }
  return json::object{{"tables", json::array{json::object{{"table", "scenes"}, {"rows", scenes}},
                                             json::object{{"table", "canvases"}, {"rows", canvases}},
                                             json::object{{"table", "canvas_nodes"}, {"rows", nodes}}}},
                      {"head_seq", rows}};
}

// Fractional milliseconds on the steady clock, which a change of the system's time doesn't move.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The reference: the same rows inserted in one transaction with prepared statements.
double plain(const db::Db& d, const worker::SnapshotRows& snap) {
  // The clock runs until `atomic` has returned, so ending the transaction is part of the
  // reference's time.
  const auto t0 = std::chrono::steady_clock::now();
  checked([&] {
    return quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
      return d.atomic([&](db::Tx& tx) -> quorvella_core::Result<void> {
        const db::Connection& c = tx.connection();
        for (const worker::SnapshotRow& r : snap.rows) {
          // Compared as text. The answer holds three tables, so the last branch is left with the
          // cards.
          if (r.table->name == std::string_view("scenes")) {
            // ?5 is bound once and fills both created_at and updated_at.
            BOOST_OUTCOME_TRY(c.execute(
                "INSERT INTO scenes (id, project_id, code, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                std::string(r.row.at("id").as_string()), "prj_b", std::string(r.row.at("code").as_string()), "A scene", "t"));
          } else if (r.table->name == std::string_view("canvases")) {
            BOOST_OUTCOME_TRY(c.execute(
                "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_b', 'prj_b', 't', 't')"));
          } else {
            // x and y are integers in the JSON; `to_number` converts them, where `as_double` would
            // refuse a value not stored as a double.
            BOOST_OUTCOME_TRY(c.execute(
                "INSERT INTO canvas_nodes (id, canvas_id, kind, x, y, created_at, updated_at) VALUES (?1, 'cnv_b', "
                "'group', ?2, ?3, 't', 't')",
                std::string(r.row.at("id").as_string()), r.row.at("x").to_number<double>(),
                r.row.at("y").to_number<double>()));
          }
        }
        return quorvella_core::success();
      });
    });
  });
  return ms_since(t0);
}

}  // namespace

int main() {
  // Built before either clock starts, so making the answer counts for neither side.
  const json::value whole = answer();
  const worker::SnapshotRows snap = worker::SnapshotRows::of(whole);

  quorvella_bench::Scratch scratch("sync-snapshot");
  db::Db ref = quorvella_bench::seeded_db(scratch.path() / "plain.db", seed);
  const double reference = plain(ref, snap);

  // A second database, so the steps don't meet the rows `plain` has just inserted.
  db::Db d = quorvella_bench::seeded_db(scratch.path() / "quorvella.db", seed);
  double longest = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::size_t> order(snap.rows.size());
  // The rows are taken in the order they came: position i holds index i.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t next = 0;
  // Each slice says where the next one starts, and the loop ends once that reaches the end of
  // `order`.
  while (next < order.size()) {
    const auto s0 = std::chrono::steady_clock::now();
    auto slice = checked([&] { return worker::snapshot_slice(d, "prj_b", snap, order, next); });
    longest = std::max(longest, ms_since(s0));
    // A run with rows left out would not compare with the reference, so it stops without a figure.
    if (!slice.failed.empty()) throw std::runtime_error("rows failed");
    next = slice.next;
  }
  // Runs once all slices are in, over the schema's tables and not just the three in the answer;
  // `projects` and the tables scoped to a person are passed over.
  for (const auto& t : quorvella_schema::tables()) {
    if (t.name == std::string_view("projects") || t.scope == quorvella_schema::Scope::User) continue;
    const auto s0 = std::chrono::steady_clock::now();
    checked([&] { return worker::snapshot_prune(d, "prj_b", snap, t); });
    longest = std::max(longest, ms_since(s0));
  }
  // Comes last, with the same number the answer gives as its head_seq.
  checked([&] { return worker::snapshot_finish(d, "user-1", "prj_b", rows); });
  const double ours = ms_since(t0);

  // The peak covers the whole process, including the JSON answer and the reference run.
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  std::printf("snapshot of %d rows: %.0f ms; plain inserts in one transaction: %.0f ms; ratio %.2f (goal <= 4)\n",
              rows, ours, reference, ours / reference);
  // Linux gives ru_maxrss in KiB, so dividing by 1,024 makes it MiB.
  std::printf("the writer's longest hold: %.1f ms; peak memory: %.0f MB\n", longest,
              static_cast<double>(use.ru_maxrss) / 1024.0);
  return 0;
}
