// An account pull bringing the same 50 workspaces again: `noted` comparing them with this
// computer's copy, against rewriting the copy whole in one unit (what it would cost to write on
// every pull), on the same database in one run; and the writes the unchanged pull made.
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/workspaces/workspaces.hpp"

namespace {

namespace db = quorvella_core::db;
namespace json = boost::json;
namespace workspaces = quorvella_core::workspaces;
using quorvella_bench::checked;

constexpr int spaces = 50;
constexpr int calls = 400;
constexpr const char* account = "u-a";

// What `rewrite` writes has to match this list field by field, or the last `noted` in main would
// find a difference and write.
json::array server_list() {
  json::array out;
  for (int i = 0; i < spaces; ++i) {
    // Entry 4, for example, is ws_04, an editor with count 7 and changed 1004; entry 3 is an
    // admin. Only entry 0 is of kind drafts.
    out.push_back(json::object{{"id", fmt::format("ws_{:02}", i)},
                               {"name", fmt::format("Workspace {}", i)},
                               {"role", i % 3 == 0 ? "admin" : "editor"},
                               {"count", 3 + i},
                               {"kind", i == 0 ? "drafts" : "team"},
                               {"changed", 1000 + i}});
  }
  return out;
}

// The same list written again whole: the rows and the three settings in one unit.
quorvella_core::Result<void> rewrite(const db::Db& d) {
  auto w = d.conn();
  // A statement that fails returns from the function at once, so `commit` is reached only when all
  // of them went through.
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  const db::Connection& c = tx.connection();
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM workspaces WHERE account_id = ?1", account));
  for (int i = 0; i < spaces; ++i) {
    // `count` is stored as `people`, `changed` as text, and the place in the list as `position`.
    BOOST_OUTCOME_TRY(c.execute(
        "INSERT INTO workspaces (account_id, id, name, role, people, changed, position) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7)",
        account, fmt::format("ws_{:02}", i), fmt::format("Workspace {}", i), i % 3 == 0 ? "admin" : "editor",
        std::int64_t{3 + i}, std::to_string(1000 + i), std::int64_t{i}));
  }
  // The delete above doesn't touch settings, so these keys may already exist and are updated in
  // place, where a plain insert would fail. The drafts key names ws_00, the list's one drafts
  // entry.
  for (const auto& [key, value] : {std::pair{workspaces::create_key(account), std::string("1")},
                                   std::pair{workspaces::said_key(account), std::string("1")},
                                   std::pair{workspaces::drafts_key(account), std::string("ws_00")}}) {
    BOOST_OUTCOME_TRY(c.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        value));
  }
  return tx.commit();
}

}  // namespace

int main() {
  const quorvella_bench::Scratch dir("workspaces");
  const db::Db d = quorvella_bench::opened(dir.path() / "quorvella.db");
  checked([&] { return d.conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', ?1)", account); });
  const json::array list = server_list();
  // `noted` tells whether it wrote. The first call has to write, since the later ones are measured
  // against the copy it leaves.
  if (!checked([&] { return workspaces::noted(d, account, list, true); })) {
    std::fprintf(stderr, "the first list wrote nothing\n");
    return 1;
  }
  std::printf("load before: ");
  // Without the flush the label could stay in this process's buffer and appear after the output of
  // the shell command.
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");

  // SQLite counts the rows inserted, updated and deleted since the connection opened, so only the
  // difference of two readings says what the calls between them wrote.
  auto changes = [&] { return checked([&] { return d.conn()->query_value<std::int64_t>("SELECT total_changes()"); }); };
  const std::int64_t before = changes();
  bool wrote = false;
  const double ours = quorvella_bench::median_ms(5, [&] {
    // `noted` stands to the left of || so that it runs every time; the other way round, one write
    // would short-circuit all later calls and the time would be of an empty loop.
    for (int i = 0; i < calls; ++i) wrote = checked([&] { return workspaces::noted(d, account, list, true); }) || wrote;
  });
  // Read before the rewrites start, as their deletes and inserts would be counted too.
  const std::int64_t written = changes() - before;
  const double ref = quorvella_bench::median_ms(5, [&] {
    for (int i = 0; i < calls; ++i) checked([&] { return rewrite(d); });
  });
  // The rewrite left the copy as the list says: one more pull of it is still unchanged.
  if (wrote || written != 0 || checked([&] { return workspaces::noted(d, account, list, true); })) {
    std::fprintf(stderr, "an unchanged list wrote: %lld rows changed\n", static_cast<long long>(written));
    return 1;
  }
  // `calls * 5` follows the five rounds given to `median_ms`: 400 × 5 = 2,000 pulls.
  std::printf("goal: at most 0.2x, and no write (rows changed by %d unchanged pulls: %lld)\n", calls * 5,
              static_cast<long long>(written));
  // Both sides ran in this one process, so they share a single peak reading.
  const long peak = quorvella_bench::peak_kib();
  quorvella_bench::figure(fmt::format("noted of an unchanged {}-workspace list, {} calls", spaces, calls),
                          "the same list rewritten in one unit", {ours, peak}, {ref, peak});
  std::printf("load after: ");
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
