#pragma once
// Run records as the folder repositories need them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/sqlite.hpp"
#include "core/models/records.hpp"
#include "core/reads/read.hpp"

namespace quorvella_core::repo::runs {

using models::Run;
using models::RunStatus;
using quorvella_gen::models::GenSettings;

// ---- records and the status machine ----

// A run to insert with its references.
struct NewRun {
  std::string project_id;
  GenSettings settings;
  RunStatus status = RunStatus::Submitting;
  std::optional<double> est_cost_usd;
  bool auto_started = false;
  std::string origin;  // "user" or "assistant"
  std::optional<std::string> tool_use_id;
  std::optional<std::string> retry_of;
  std::optional<std::string> intent_id;
  std::optional<std::string> scene_id;
};

// The run's id, and whether this call made it (false: the intent or tool call had one).
struct Inserted {
  std::string id;
  bool created = false;
};

// Moves the run to `to`; a run already there only gets the note. No note clears the old one; no
// error keeps the stored one. A move the status machine refuses writes nothing.
Result<void> transition(const db::Conn& c, std::string_view run_id, RunStatus to,
                        const std::optional<std::string>& note, const std::optional<std::string>& error);

// Compare-and-set: moves the run only while it is still `from`; false when it wasn't (or is gone).
Result<bool> claim(const db::Conn& c, std::string_view run_id, RunStatus from, RunStatus to,
                   const std::optional<std::string>& note);

// Once per intent (in any film: another film's run is refused) and per tool call in the film,
// with every reference; a failed reference leaves nothing behind. The id is "run_" + a new UUID.
Result<Inserted> insert_run_once(const db::Conn& c, const NewRun& run);
// The same with the id the caller derived.
Result<Inserted> insert_run_as(const db::Conn& c, std::string_view run_id, const NewRun& run);

// Cancels the film's other cards waiting for confirmation; their ids ascending.
Result<std::vector<std::string>> supersede_awaiting(const db::Conn& c, std::string_view project_id,
                                                    std::string_view keep_run_id);

// ---- what was sent and what came back ----

// fal's handle of a request, as its answer to the submit gave it.
struct FalHandle {
  std::string request_id;
  std::string status_url;
  std::string response_url;
  std::string cancel_url;
};

struct FalUrls {
  std::optional<std::string> status_url;
  std::optional<std::string> response_url;
  std::optional<std::string> cancel_url;
};

// "Starting" and the exact body, together or not at all; only from submitting or a card.
Result<void> mark_sending(const db::Conn& c, std::string_view run_id, const boost::json::value& body);
// Stores the handle on a run that is submitting (it becomes queued) or cancelled (it stays);
// true when the run is cancelled. Any other status: InvalidState "run {id} was not submitting".
Result<bool> mark_submitted(const db::Conn& c, std::string_view run_id, const FalHandle& handle);
// Cancels a run that is still submitting; false for any other status.
Result<bool> cancel_while_sending(const db::Conn& c, std::string_view run_id);
// A missing run is no error.
Result<void> set_result_manifest(const db::Conn& c, std::string_view run_id, const boost::json::value& manifest);
// None when no manifest was stored; a missing run is the database's no-row error.
Result<std::optional<boost::json::value>> result_manifest(const db::Conn& c, std::string_view run_id);
Result<FalUrls> fal_urls(const db::Conn& c, std::string_view run_id);
// Cancelled requests of this computer's films that fal may still have made: a status address,
// changed within the last day, no picture yet; oldest first.
Result<std::vector<Run>> cancelled_to_watch(const db::Conn& c);

// ---- lists and pages ----

// The place of one run in the page order (newest first, then the greater id).
struct RunCursor {
  std::string at;
  std::string id;
};

// The newest picture runs of the film that are not hidden; a negative limit is none.
Result<std::vector<Run>> list_runs(const db::Conn& c, std::string_view project_id, std::int64_t limit);
// One page of a folder (with an asset's live variants), each run carrying only the pictures
// filed there (and liked, in the liked mode). `before`: strictly older than its run; `since`:
// its run and everything newer.
Result<std::vector<Run>> scene_runs_page(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                         bool liked_only, const std::optional<RunCursor>& before,
                                         const std::optional<RunCursor>& since, std::int64_t limit);
// Runs of this computer's films in the statuses, hidden ones included, oldest first.
Result<std::vector<Run>> runs_in(const db::Conn& c, std::span<const RunStatus> statuses);

namespace detail {
// The statements that pick a list's, a page's and a status list's run ids, for reading their plans.
std::string_view list_sql();
std::string page_sql(bool liked_only, bool before, bool since);
std::string runs_in_sql(std::span<const RunStatus> statuses);
}  // namespace detail

// ---- presses and spending ----

// A picture press folded into one run: the oldest visible member with every member's pictures,
// the sum of their counts and the first status still in flight. A member gone meanwhile is
// skipped.
Result<Run> whole_press(const db::Conn& c, Run run);
// Each picture press once, where its first member stands; other runs pass through.
Result<std::vector<Run>> whole_presses(const db::Conn& c, std::vector<Run> runs);
// The settings with the count of the whole press (hidden runs counted).
Result<GenSettings> press_settings(const db::Conn& c, const Run& run);
// The press's settings for the composer; another film's run or added pictures are refused.
Result<GenSettings> reuse_settings(const db::Conn& c, std::string_view project_id, std::string_view run_id);
// What the assistant started on its own since the stamp, in every film, except runs that never
// reached fal.
Result<double> auto_spend_since(const db::Conn& c, std::string_view since);
// Its statement: ?1 the stamp, ?2 the note of a run cancelled before it started.
extern const std::string_view auto_spend_sql;
// True when the press (or the single run, by the pictures it carries) made no picture at all.
Result<bool> batch_made_nothing(const db::Conn& c, const Run& run);
// The assistant's runs changed at or after the stamp, oldest change first.
Result<std::vector<std::string>> assistant_runs_updated_since(const db::Conn& c, std::string_view since);
// The fal request ids every other run owns, in any film: a request can belong to one run only.
Result<std::vector<std::string>> known_requests_since(const db::Conn& c, std::string_view run_id);
// When the run went out and exactly what was sent; none when it never was. No run: the
// database's no-row error.
Result<std::optional<std::pair<std::string, boost::json::value>>> sent(const db::Conn& c, std::string_view run_id);

// ---- rows ----

// One `runs` row by column name; `images` left empty. Settings that don't read, or a status
// that isn't one of the ten, fail the row with a conversion error.
Result<Run> run_row(const db::Row& row);

// The run by id with its visible pictures; none: NotFound "run {id}".
Result<Run> get_run(const db::Conn& c, std::string_view run_id);

// The folder pictures made for `folder_id` go into: an asset's first live variant (the asset
// itself while it has none), otherwise the folder itself. A missing folder is refused as
// `get_scene` refuses it.
Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

// The runs of `ids` in that order, each with its visible pictures by `idx` and then passed to
// `step`, read on a pooled reader with two statements. A run whose row or one of whose pictures
// can't be read is left out with a warning; ids without a run are skipped.
Result<std::vector<Run>> readable_runs(const db::Conn& c, std::span<const std::string> ids,
                                       const std::function<void(Run&)>& step);

using reads::first_texts;

}  // namespace quorvella_core::repo::runs

// An object with "at" and "id" (other keys ignored) or the array [at, id].
template <>
struct quorvella_base::json::Decode<quorvella_core::repo::runs::RunCursor> {
  static Read<quorvella_core::repo::runs::RunCursor> read(const boost::json::value& v);
};
