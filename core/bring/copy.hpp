#pragma once
// Forking a film under new ids: the film, and every row of it in a table keyed by "id", gets a
// new id; every text in the database that names an old id is rewritten; the film is renamed
// after the computer it was made on. Rows are rewritten in place, in short units of work under
// the origin "pull" (so nothing is captured), and the id map is saved as a plan before the first
// row changes, so a fork cut short by a quit resumes where it stopped with the same ids.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/text_hash.hpp"
#include "core/error/error.hpp"
#include "core/locks/locked.hpp"

namespace quorvella_core::db {
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::bring::copy {

// Looked up by views of the text, so scanning a text allocates only for what it replaces.
using Map = std::unordered_map<std::string, std::string, quorvella_base::TextHash, std::equal_to<>>;

// The saved plan of one fork: the film's new id and the map from old id to new id (the film's
// own old id included).
struct Plan {
  std::string new_id;
  Map map;
};
// {"new":..,"map":{old:new,...}}
std::string plan_json(const Plan& p);
// None for a text that isn't a plan.
std::optional<Plan> plan_of(std::string_view text);
// The setting that holds the plan of the fork of `old_id`.
std::string plan_key(std::string_view old_id);

// One rewrite statement over one table.
struct Pass {
  std::string sql;
  bool by_project = false;  // binds the old film id as ?1
  bool whole = false;       // one run covers every row (the table has no rowid)
  // Whether the pass is finished: it is `whole`, or changed fewer rows than a run's limit.
  Result<bool> run(const db::Connection& c, std::string_view old_id) const;
};
// Rows one pass statement over a table with rowids changes at most.
inline constexpr int pass_limit = 50;

// At most one fork at a time in the process, whoever started it.
inline locks::Locked<std::monostate> ONE;

// Given the unit of work a new fork would start in: whether to fork now.
using Ready = std::function<Result<bool>(const db::Connection&)>;
// Given the fork's final unit of work and the new film id.
using Finish = std::function<Result<void>(const db::Connection&, std::string_view)>;

// Forks the film (or resumes its saved fork): the new film id once the film carries it; none
// when no fork happened (open in the window, already being forked, `ready` false) or it could
// not finish yet (the film was opened meanwhile: the plan stays for a later call).
Result<std::optional<std::string>> fork(const db::Db& db, std::string_view old_id, std::string_view device,
                                        std::string_view user, const Ready& ready, const Finish& finish);

// The clock the fork's timed units are measured by; none puts the steady clock back (tests).
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// The saved plan of the fork of `old_id`; none when there is none or it can't be read.
Result<std::optional<Plan>> pending(const db::Connection& c, std::string_view old_id);
// The film's id to `new_id`, and a fresh id for each of its rows in a renewed table; canvases
// last, so that a scene's or the film's canvas follows it.
Result<Map> id_map(const db::Connection& c, std::string_view old_id, std::string_view new_id);
// A new id of the old id's prefix ("id" without one); "cnv_" + X follows X where X is mapped.
std::string fresh(std::string_view old_id, const Map& map);
// In the unit of work that starts the fork: deletes other people's per-person rows of the film
// and its unsent changes, and saves the plan.
Result<void> start(const db::Connection& c, std::string_view old_id, std::string_view user, const Plan& plan);
// Fills the writer's temp.bring_map with the map, 5000 pairs a unit of work.
Result<void> load_map(const db::Db& db, const Map& map);
// The rewrite passes of every table but settings, projects, bring_ins and the outbox.
Result<std::vector<Pass>> passes(const db::Connection& c);
// Registers bring_reid(x) (x with its old ids replaced) and bring_hit(x) (whether it names one).
Result<void> functions(const db::Connection& c, std::shared_ptr<const Map> map);
// Removes them again; failures are ignored.
void drop_functions(const db::Connection& c);
// The text with every mapped id replaced, as a whole word or as the tail of a word after a
// "_"; none when nothing is mapped.
std::optional<std::string> rewrite(std::string_view text, const Map& map);
// Runs `step` in one unit of work under "pull" on the writer, foreign keys off and the two
// functions registered; commits only when the step answers true.
Result<bool> slice(const db::Db& db, std::shared_ptr<const Map> map,
                   const std::function<Result<bool>(const db::Connection&)>& step);
// The device name trimmed, or "another computer".
std::string label(std::string_view device);

}  // namespace quorvella_core::bring::copy
