/*
 * Gives a film a new id, and new ids to the rows that belong to it, by rewriting the old ids in
 * text columns across the database. fork drives the work: it stores a plan with the id map, loads
 * the map into a temp table, runs the update passes in short transactions, and ends with one
 * transaction that renames the film and deletes the plan. Because the plan is stored before the
 * first rewrite, a fork that stops halfway goes on with the same ids at the next call.
 */
#include "core/bring/copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/bring/window.hpp"
#include "core/common/ids.hpp"
#include "core/common/text.hpp"
#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::bring::copy {

namespace qs = quorvella_schema;
namespace json = quorvella_base::json;
using namespace std::chrono_literals;

namespace {

// A unit starts no further pass once it has run this long, which keeps its write transaction
// short. The pause after it gives other users of the database a turn.
constexpr auto unit_time = 10ms;
constexpr auto unit_pause = 2ms;
// Map rows written per transaction: 12000 ids take three transactions, of 5000, 5000 and 2000.
constexpr std::size_t map_chunk = 5000;

locks::Locked<std::function<std::chrono::steady_clock::time_point()>> CLOCK;

std::chrono::steady_clock::time_point now() {
  auto clock = CLOCK.locked();
  return *clock ? (*clock)() : std::chrono::steady_clock::now();
}

// A quote inside the name is doubled, as SQL asks for.
std::string quoted_ident(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

// ASCII only and independent of the locale. The bytes of longer UTF-8 characters end a word, so
// rewrite can't cut through the middle of one.
bool word_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The text columns of a table: declared TEXT or without a type.
Result<std::vector<std::string>> text_columns(const db::Connection& c, std::string_view table) {
  return reads::first_texts(c, "SELECT name FROM pragma_table_info(?1) WHERE upper(type) IN ('TEXT', '')", table);
}

// Columns a and b give "a" = bring_reid("a"), "b" = bring_reid("b"). Values without an old id come
// back unchanged, so it can run over every text column of a chosen row.
std::string assignments(const std::vector<std::string>& cols) {
  std::string out;
  for (const std::string& col : cols) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{0} = bring_reid({0})", quoted_ident(col));
  }
  return out;
}

// The mapped text of a function's argument: none for anything but valid UTF-8 text naming an
// old id.
std::optional<std::string> reid_of(sqlite3_value* v, const Map& map, bool& invalid) {
  invalid = false;
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  // The text call comes before the bytes call, because it may convert the value and the length
  // must be that of the converted form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  if (!quorvella_base::unicode::is_utf8(text)) {
    invalid = true;
    return std::nullopt;
  }
  return rewrite(text, map);
}

void reid_call(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The user data is a pointer to a shared_ptr, hence the two stars.
  const auto& map = **static_cast<std::shared_ptr<const Map>*>(sqlite3_user_data(ctx));
  bool invalid = false;
  auto out = reid_of(argv[0], map, invalid);
  if (out) {
    // out ends with this call, so SQLITE_TRANSIENT has SQLite take its own copy.
    sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (invalid) {
    sqlite3_result_blob64(ctx, sqlite3_value_blob(argv[0]), static_cast<sqlite3_uint64>(sqlite3_value_bytes(argv[0])),
                          SQLITE_TRANSIENT);
  } else {
    sqlite3_result_value(ctx, argv[0]);
  }
}

// Shares reid_of with bring_reid, so a row is picked exactly when the rewrite would change it.
void hit_call(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto& map = **static_cast<std::shared_ptr<const Map>*>(sqlite3_user_data(ctx));
  bool invalid = false;
  sqlite3_result_int(ctx, reid_of(argv[0], map, invalid).has_value() ? 1 : 0);
}

void drop_map(void* p) { delete static_cast<std::shared_ptr<const Map>*>(p); }

Result<void> register_one(const db::Connection& c, const char* name,
                          void (*call)(sqlite3_context*, int, sqlite3_value**), const std::shared_ptr<const Map>& map) {
  // SQLite keeps a bare pointer, so it gets a heap copy of the shared_ptr, which holds the map
  // alive until drop_map frees it. The map is const, which is what makes the deterministic flag
  // true.
  auto* data = new std::shared_ptr<const Map>(map);
  const int rc = sqlite3_create_function_v2(c.handle(), name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, data, call,
                                            nullptr, nullptr, drop_map);
  // SQLite calls the destructor itself when the registration fails.
  if (rc != SQLITE_OK) return Error(c.error(rc));
  return success();
}

Result<void> foreign_keys(const db::Connection& c, bool on) {
  return c.exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

// The fork's last step: the film's own row, its name, the cameras, the plan, the caller's step.
Result<bool> final_step(const db::Db& db, const db::Connection& c, std::string_view old_id, const Plan& plan,
                        const std::vector<Pass>& all, const std::string& device, const Finish& finish) {
  // On false, slice drops the unit, while the plan stays stored for a later call.
  if (is_open(db, old_id)) return false;
  // Runs every pass to its end once more, to catch rows written with the old id between the
  // earlier units. This time it is one transaction with the rest of the step, so nothing can slip
  // in behind it.
  for (const Pass& p : all) {
    for (;;) {
      BOOST_OUTCOME_TRY(bool done, p.run(c, old_id));
      if (done) break;
    }
  }
  BOOST_OUTCOME_TRY(auto cols, text_columns(c, "projects"));
  BOOST_OUTCOME_TRY(c.execute(fmt::format("UPDATE projects SET {} WHERE id = ?1", assignments(cols)), old_id));
  // Must follow the update above, since the row now goes by new_id. A film "Harbour" and a device
  // "Desk" give "Harbour from Desk".
  BOOST_OUTCOME_TRY(
      c.execute("UPDATE projects SET name = name || ' from ' || ?2 WHERE id = ?1", plan.new_id, label(device)));
  // passes skips settings, so the camera keys are mapped here; bring_hit leaves the cameras of
  // other films alone.
  BOOST_OUTCOME_TRY(
      c.execute("UPDATE settings SET key = bring_reid(key) WHERE key LIKE 'canvas_camera:%' AND bring_hit(key)"));
  // Goes in the same transaction as the last rewrites, so the fork is either finished or still
  // pending. An error from finish undoes this too.
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM settings WHERE key = ?1", plan_key(old_id)));
  BOOST_OUTCOME_TRY(finish(c, plan.new_id));
  return true;
}

}  // namespace

std::string plan_json(const Plan& p) {
  json::object map;
  // Sorted, so the same plan always reads back as the same text.
  std::vector<std::pair<std::string_view, std::string_view>> pairs(p.map.begin(), p.map.end());
  std::sort(pairs.begin(), pairs.end());
  for (auto [from, to] : pairs) map.emplace(from, to);
  json::object out;
  out.emplace("new", p.new_id);
  out.emplace("map", std::move(map));
  return json::write(out);
}

std::optional<Plan> plan_of(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v || !v.value().is_object()) return std::nullopt;
  const auto& obj = v.value().get_object();
  const auto* id = obj.if_contains("new");
  const auto* map = obj.if_contains("map");
  if (!id || !id->is_string() || id->get_string().empty() || !map || !map->is_object()) return std::nullopt;
  Plan out;
  out.new_id = std::string(id->get_string());
  for (const auto& kv : map->get_object()) {
    // One value that is not text discards the whole plan, as a map with gaps would leave some ids
    // old.
    if (!kv.value().is_string()) return std::nullopt;
    out.map.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::string plan_key(std::string_view old_id) { return fmt::format("bring_fork:{}", old_id); }

Result<bool> Pass::run(const db::Connection& c, std::string_view old_id) const {
  BOOST_OUTCOME_TRY(auto st, c.cached(sql));
  const int wanted = by_project ? 1 : 0;
  // The SQL and by_project must agree on whether ?1 exists; a mismatch becomes an error here
  // instead of a run with an unbound null.
  if (sqlite3_bind_parameter_count(st.handle()) != wanted) return Error(c.error(SQLITE_RANGE));
  if (by_project) {
    BOOST_OUTCOME_TRY(st.bind_all(old_id));
  }
  BOOST_OUTCOME_TRY(int changed, st.run());
  // Fewer rows than the limit means nothing is left. A full batch may hide more, so a row count
  // that is an exact multiple costs one extra run that changes none. A whole pass has no LIMIT and
  // ends in one run.
  return whole || changed < pass_limit;
}

// Keeps the prefix: vid_1 gets a new id made for "vid", and an id without an underscore uses "id".
// A canvas id built on another mapped id follows it: with prj_a mapped to prj_b, cnv_prj_a becomes
// cnv_prj_b.
std::string fresh(std::string_view old_id, const Map& map) {
  if (old_id.starts_with("cnv_")) {
    if (auto it = map.find(old_id.substr(4)); it != map.end()) return "cnv_" + it->second;
  }
  const auto cut = old_id.find('_');
  return common::new_id(cut == std::string_view::npos ? std::string_view("id") : old_id.substr(0, cut));
}

Result<Map> id_map(const db::Connection& c, std::string_view old_id, std::string_view new_id) {
  Map out;
  out.emplace(std::string(old_id), std::string(new_id));
  std::vector<std::string> canvases;
  for (const qs::Synced& t : qs::tables()) {
    if (t.scope == qs::Scope::User || !t.in_project() || t.name == "projects") continue;
    // Rows with another key have no id of their own to replace; old ids inside them are left to
    // the passes.
    if (t.key.size() != 1 || t.key[0] != "id") continue;
    BOOST_OUTCOME_TRY(auto cols, sync::columns(c, t.name));
    BOOST_OUTCOME_TRY(auto film, sync::project_of(cols, t, "x"));
    BOOST_OUTCOME_TRY(
        auto ids,
        reads::first_texts(c, fmt::format("SELECT x.id FROM {} x WHERE {} = ?1", quoted_ident(t.name), film), old_id));
    // Canvases wait until the other tables are mapped, since fresh can follow the id inside a cnv_
    // id only once that id is in the map.
    if (t.name == "canvases") {
      canvases.insert(canvases.end(), ids.begin(), ids.end());
      continue;
    }
    for (const std::string& id : ids) {
      std::string to = fresh(id, out);
      out.emplace(id, std::move(to));
    }
  }
  for (const std::string& id : canvases) {
    std::string to = fresh(id, out);
    out.emplace(id, std::move(to));
  }
  return out;
}

Result<std::optional<Plan>> pending(const db::Connection& c, std::string_view old_id) {
  BOOST_OUTCOME_TRY(auto text,
                    c.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", plan_key(old_id)));
  if (!text) return std::optional<Plan>();
  return plan_of(*text);
}

// Runs in the caller's transaction, so the clean-up and the stored plan stand or fall together.
// Per-user rows of the film are kept for `user` and "local" and deleted for anyone else.
Result<void> start(const db::Connection& c, std::string_view old_id, std::string_view user, const Plan& plan) {
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  for (const qs::Synced& t : qs::tables()) {
    if (t.scope != qs::Scope::User || !t.in_project()) continue;
    if (std::find(t.key.begin(), t.key.end(), "user_id") == t.key.end()) continue;
    BOOST_OUTCOME_TRY(auto cols, sync::columns(c, t.name));
    BOOST_OUTCOME_TRY(auto film, sync::project_of(cols, t, "x"));
    BOOST_OUTCOME_TRY(c.execute(fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT x.rowid FROM {0} x WHERE {1} = ?1 "
                                            "AND x.user_id NOT IN (?2, ?3))",
                                            quoted_ident(t.name), film),
                                old_id, user, "local"));
  }
  // Changes that already have a batch id stay.
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_outbox WHERE project_id = ?1 AND batch_id IS NULL", old_id));
  BOOST_OUTCOME_TRY(
      c.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
                "value = excluded.value",
                plan_key(old_id), plan_json(plan)));
  return success();
}

Result<void> load_map(const db::Db& db, const Map& map) {
  // A temp table belongs to its connection and lives as long as it does, so it may still hold an
  // earlier fork's map and is emptied first.
  BOOST_OUTCOME_TRY(db.conn()->exec(
      "CREATE TEMP TABLE IF NOT EXISTS bring_map (old TEXT PRIMARY KEY, new TEXT NOT NULL) WITHOUT ROWID; "
      "DELETE FROM temp.bring_map;"));
  // The iterator lives outside the transactions, so each chunk goes on where the last one stopped.
  auto it = map.begin();
  while (it != map.end()) {
    BOOST_OUTCOME_TRY(db.atomic([&](db::Tx& tx) -> Result<void> {
      for (std::size_t n = 0; n < map_chunk && it != map.end(); ++n, ++it) {
        BOOST_OUTCOME_TRY(tx.connection().execute("INSERT OR REPLACE INTO temp.bring_map (old, new) VALUES (?1, ?2)",
                                                  it->first, it->second));
      }
      return success();
    }));
    std::this_thread::sleep_for(unit_pause);
  }
  return success();
}

// Builds one update per table from the schema as it stands, so an added table needs no change
// here. The first fit picks the rows: project_id, else the link columns, else bring_hit on every
// text column, which has to read the whole table.
Result<std::vector<Pass>> passes(const db::Connection& c) {
  struct Table {
    std::string name;
    std::string sql;
  };
  BOOST_OUTCOME_TRY(
      auto tables,
      reads::all(c, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                 [](const db::Row& r) -> Result<Table> {
                   Table t;
                   BOOST_OUTCOME_TRY(t.name, r.get<std::string>(0));
                   BOOST_OUTCOME_TRY(auto sql, r.get<std::optional<std::string>>(1));
                   t.sql = sql.value_or("");
                   return t;
                 }));
  std::vector<Pass> out;
  for (const Table& t : tables) {
    // settings and projects get their own statements in final_step.
    if (t.name == "settings" || t.name == "projects" || t.name == "bring_ins" || t.name == "sync_outbox" ||
        t.name == "sqlite_sequence")
      continue;
    BOOST_OUTCOME_TRY(auto cols, text_columns(c, t.name));
    if (cols.empty()) continue;
    auto has = [&](std::string_view name) { return std::find(cols.begin(), cols.end(), name) != cols.end(); };
    Pass pass;
    std::string condition;
    if (has("project_id")) {
      // The rewrite changes project_id itself, so a finished row no longer matches and the next
      // batch finds others.
      condition = "\"project_id\" = ?1";
      pass.by_project = true;
    } else {
      for (std::string_view link : {"canvas_id", "video_id", "conversation_id", "turn_id", "run_id", "row_id"}) {
        if (!has(link)) continue;
        if (!condition.empty()) condition += " OR ";
        condition += quoted_ident(link) + " IN (SELECT old FROM temp.bring_map)";
      }
      if (condition.empty()) {
        for (const std::string& col : cols) {
          if (!condition.empty()) condition += " OR ";
          condition += fmt::format("bring_hit({})", quoted_ident(col));
        }
      }
    }
    std::string upper = t.sql;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // Such a table has no rowid to pick a batch by, so it is updated in one go. The SQL is
    // upper-cased first because the keywords may be written in either case.
    pass.whole = upper.find("WITHOUT ROWID") != std::string::npos;
    const std::string table = quoted_ident(t.name);
    // Stock SQLite takes no LIMIT on an UPDATE, so the inner SELECT picks the batch.
    pass.sql = pass.whole ? fmt::format("UPDATE {} SET {} WHERE {}", table, assignments(cols), condition)
                          : fmt::format("UPDATE {0} SET {1} WHERE rowid IN (SELECT rowid FROM {0} WHERE {2} LIMIT {3})",
                                        table, assignments(cols), condition, pass_limit);
    out.push_back(std::move(pass));
  }
  return out;
}

Result<void> functions(const db::Connection& c, std::shared_ptr<const Map> map) {
  BOOST_OUTCOME_TRY(register_one(c, "bring_reid", reid_call, map));
  return register_one(c, "bring_hit", hit_call, map);
}

// Null callbacks remove a function, and SQLite then calls drop_map on its data.
void drop_functions(const db::Connection& c) {
  for (const char* name : {"bring_reid", "bring_hit"}) {
    (void)sqlite3_create_function_v2(c.handle(), name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  }
}

// Replaces a word when the whole of it is an old id, or else the part after one of its
// underscores, longest part first. With prj_a mapped to prj_b, "see cnv_prj_a!" becomes "see
// cnv_prj_b!", while prj_ab is a different word and stays.
std::optional<std::string> rewrite(std::string_view text, const Map& map) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out` already
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && word_char(text[i])) ++i;
    const std::string_view word = text.substr(begin, i - begin);
    std::size_t keep = 0;
    auto found = map.find(word);
    if (found == map.end()) {
      for (std::size_t u = word.find('_'); u != std::string_view::npos; u = word.find('_', u + 1)) {
        found = map.find(word.substr(u + 1));
        if (found != map.end()) {
          keep = u + 1;
          break;
        }
      }
    }
    if (found == map.end()) continue;
    if (!out) out.emplace();
    // Copies the text since the last hit together with the kept prefix. In "see cnv_prj_a!" begin
    // is 4 and keep is 4, so the first eight characters, "see cnv_", go over before the new id.
    out->append(text.substr(copied, begin + keep - copied));
    out->append(found->second);
    copied = i;
  }
  if (!out) return std::nullopt;
  out->append(text.substr(copied));
  return out;
}

Result<bool> slice(const db::Db& db, std::shared_ptr<const Map> map,
                   const std::function<Result<bool>(const db::Connection&)>& step) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(foreign_keys(c, false));
  // Leaving the lambda ends the transaction, by commit or by rollback on an early return, so the
  // clean-up below runs with no unit open. It runs on failure too.
  Result<bool> out = [&]() -> Result<bool> {
    BOOST_OUTCOME_TRY(functions(c, map));
    BOOST_OUTCOME_TRY(auto tx, w.tx());
    BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
    BOOST_OUTCOME_TRY(bool done, step(c));
    if (done) {
      BOOST_OUTCOME_TRY(tx.commit());
    }
    return done;
  }();
  drop_functions(c);
  if (auto on = foreign_keys(c, true); !on) return on.error();
  return out;
}

std::string label(std::string_view device) {
  const std::string_view name = common::text::trim(device);
  return name.empty() ? std::string("another computer") : std::string(name);
}

// An empty answer without an error means not now: the guard was refused, `ready` said no, or the
// film was open at the last step.
Result<std::optional<std::string>> fork(const db::Db& db, std::string_view old_id, std::string_view device,
                                        std::string_view user, const Ready& ready, const Finish& finish) {
  auto one = ONE.locked();
  auto guard = Forking::begin(db, old_id);
  if (!guard) return std::optional<std::string>();
  std::optional<Plan> plan;
  {
    auto r = db.read();
    BOOST_OUTCOME_TRY(plan, pending(*r, old_id));
  }
  // A stored plan skips `ready` and start: its rewrites may have begun and must go on with the
  // same ids.
  if (!plan) {
    Plan made;
    made.new_id = common::new_id("prj");
    {
      auto r = db.read();
      BOOST_OUTCOME_TRY(made.map, id_map(*r, old_id, made.new_id));
    }
    {
      auto w = db.conn();
      BOOST_OUTCOME_TRY(auto tx, w.tx());
      BOOST_OUTCOME_TRY(bool now, ready(tx.connection()));
      // Not now: the unit is dropped, so nothing `ready` may have touched stays either.
      if (!now) return std::optional<std::string>();
      BOOST_OUTCOME_TRY(start(tx.connection(), old_id, user, made));
      BOOST_OUTCOME_TRY(tx.commit());
    }
    plan = std::move(made);
  }
  auto map = std::make_shared<const Map>(plan->map);
  BOOST_OUTCOME_TRY(load_map(db, *map));
  std::vector<Pass> all;
  {
    auto r = db.read();
    BOOST_OUTCOME_TRY(all, passes(*r));
  }
  // Moves on only when a pass is done, so a pass cut off by the time limit resumes in the next
  // unit.
  std::size_t next = 0;
  while (next < all.size()) {
    BOOST_OUTCOME_TRY(slice(db, map, [&](const db::Connection& c) -> Result<bool> {
      // Counted from here, past the unit's set-up, and every unit runs at least one pass: on a
      // loaded machine whose set-up alone takes the whole time the fork still gets done.
      const auto began = now();
      for (bool first = true; next < all.size() && (first || now() - began < unit_time); first = false) {
        BOOST_OUTCOME_TRY(bool done, all[next].run(c, old_id));
        if (done) ++next;
      }
      return true;
    }));
    std::this_thread::sleep_for(unit_pause);
  }
  const std::string device_label(device);
  BOOST_OUTCOME_TRY(bool done, slice(db, map, [&](const db::Connection& c) {
                      return final_step(db, c, old_id, *plan, all, device_label, finish);
                    }));
  // The passes committed so far stay, and so does the plan, so a later call goes on from there.
  if (!done) return std::optional<std::string>();
  // Comes after the commit inside slice, so the guard hears of the new id once it is stored.
  guard->moved(plan->new_id);
  return std::optional<std::string>(plan->new_id);
}

}  // namespace quorvella_core::bring::copy

namespace quorvella_core::bring::copy {

// An empty function brings the steady clock back. The swap takes the same lock as now().
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { *CLOCK.locked() = std::move(clock); }

}  // namespace quorvella_core::bring::copy
