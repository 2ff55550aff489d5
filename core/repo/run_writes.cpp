// The writes of the run records: the status machine, the inserts with their references, and the
// marks of what was sent to fal and what came back.

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "gen/capabilities/prompts.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::repo::runs {

namespace json = quorvella_base::json;
using quorvella_gen::models::Ref;
using quorvella_gen::models::Source;

namespace {

// These notes are data as well as text for the user: cancel_while_sending compares against the
// first, run_row recognises the second, and auto_spend_since leaves out runs carrying the third. A
// change of wording has to be made in those places too, and rows already stored keep the old
// words.
constexpr std::string_view starting = "Starting";
constexpr std::string_view unsure_cancel = "Cancelled. Making sure it didn't start…";
constexpr std::string_view clean_cancel = "Cancelled before it started. Nothing was charged.";

Error not_allowed(std::string_view run_id, RunStatus from, RunStatus to) {
  return Error::invalid_state(fmt::format("run {}: {} -> {} is not allowed", run_id, from.text(), to.text()));
}

// The picture a "var:" reference stands for: the asset's or variant's look. Looked up in the
// run's film only, so another film's asset never resolves.
const std::string& variant_picture() {
  // Built once, on the first call. A row holding NULL means the asset or variant exists but has no
  // live picture; no row means it isn't a live asset or variant of this film. insert_reference
  // tells the two apart.
  static const std::string sql = "SELECT " + rules::look("s") +
                                 " FROM live_scenes s WHERE s.id = ?1 AND s.project_id = ?2 "
                                 "AND s.kind IN ('asset','variant')";
  return sql;
}

// Resolves a variant to its picture at the moment of the insert, so choosing another master later
// doesn't change what this run refers to. The row then holds both the picture and the variant it
// came from; an image or upload fills just its own column.
Result<void> insert_reference(const db::Connection& w, const std::string& run_id, const NewRun& run,
                              std::int64_t position, const Ref& ref, std::string_view role) {
  const auto source = Source::parse(ref.source);
  if (!source) return Error::rejected(fmt::format("bad reference id {}", ref.source));
  std::optional<std::string> image_id, upload_id, variant_id;
  switch (source->kind) {
    case Source::Kind::image: image_id = source->id; break;
    case Source::Kind::upload: upload_id = source->id; break;
    case Source::Kind::variant: {
      BOOST_OUTCOME_TRY(auto found, w.query_optional<std::optional<std::string>>(variant_picture(), source->id,
                                                                                 run.project_id));
      // The outer optional is the row, the inner one the picture in it, so the order of these two
      // checks matters. Positions start at 0 and the messages count from 1.
      if (!found) return Error::rejected(fmt::format("Reference {} is no longer an asset", position + 1));
      if (!*found) return Error::rejected(fmt::format("Reference {} has no locked image yet", position + 1));
      image_id = std::move(**found);
      variant_id = source->id;
      break;
    }
  }
  BOOST_OUTCOME_TRY(w.execute("INSERT INTO run_references (run_id, position, image_id, upload_id, variant_id, role) "
                              "VALUES (?1,?2,?3,?4,?5,?6)",
                              run_id, position, image_id, upload_id, variant_id, role));
  return success();
}

// Makes a repeated press harmless: a run already stored for the same intent or tool use is
// answered with its id and false, and nothing is written. The lookups, the run and its references
// share one atomic block, so the check and the insert belong together.
Result<Inserted> insert(const db::Conn& c, std::string id, const NewRun& run) {
  // Taken once, so a new run's created_at and updated_at are equal.
  const std::string stamp = db::now();
  return c.atomic([&](db::Tx& tx) -> Result<Inserted> {
    const db::Connection& w = tx.connection();
    if (run.intent_id) {
      auto id_and_film = [](const db::Row& row) -> Result<std::pair<std::string, std::string>> {
        BOOST_OUTCOME_TRY(auto found, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto film, row.get<std::string>(1));
        return std::pair(std::move(found), std::move(film));
      };
      // The search covers all films on purpose, and the film is compared afterwards; filtering by
      // project here would hide the clash reported below.
      BOOST_OUTCOME_TRY(auto found, read::one(w, "SELECT id, project_id FROM runs WHERE intent_id = ?1", id_and_film,
                                              *run.intent_id));
      if (found) {
        // Intents are unique across films; answering another film's run would file this press there.
        if (found->second != run.project_id)
          return Error::invalid_state(fmt::format("intent {} is a run of another film", *run.intent_id));
        return Inserted{std::move(found->first), false};
      }
    }
    // Reached when the intent matched nothing. Unlike an intent, a tool use is looked up within
    // the film, so the same id in another film doesn't count as a repeat.
    if (run.tool_use_id) {
      BOOST_OUTCOME_TRY(auto found, w.query_optional<std::string>(
                                        "SELECT id FROM runs WHERE tool_use_id = ?1 AND project_id = ?2",
                                        *run.tool_use_id, run.project_id));
      if (found) return Inserted{std::move(*found), false};
    }
    const GenSettings& s = run.settings;
    // media follows from whether the settings carry a video, and list_runs picks its rows by it.
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, est_cost_usd, auto_started, "
        "origin, tool_use_id, retry_of, intent_id, created_at, updated_at, resolved_prompt, scene_id, media) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
        id, run.project_id, s.model_id, s.prompt, quorvella_gen::models::write(s), run.status.text(), run.est_cost_usd,
        run.auto_started, run.origin, run.tool_use_id, run.retry_of, run.intent_id, stamp, stamp,
        quorvella_gen::capabilities::resolved_prompt(s), run.scene_id, s.video ? "video" : "image"));
    std::int64_t position = 0;
    // One counter runs through the references, the start frame and the end frame. Two references
    // with both frames get positions 0, 1, 2 and 3; without a start frame the end frame takes 2.
    // An error in any of them ends the insert.
    for (const Ref& ref : s.references) {
      BOOST_OUTCOME_TRY(insert_reference(w, id, run, position++, ref, "ref"));
    }
    if (s.video && s.video->start) {
      BOOST_OUTCOME_TRY(insert_reference(w, id, run, position++, *s.video->start, "start"));
    }
    if (s.video && s.video->end) {
      BOOST_OUTCOME_TRY(insert_reference(w, id, run, position++, *s.video->end, "end"));
    }
    return Inserted{std::move(id), true};
  });
}

}  // namespace

// Reads the stored status and writes the new one inside one atomic block, so the move is judged
// against the status it replaces. Use claim instead when losing to another caller is an expected
// outcome rather than an error.
Result<void> transition(const db::Conn& c, std::string_view run_id, RunStatus to,
                        const std::optional<std::string>& note, const std::optional<std::string>& error) {
  const std::string stamp = db::now();
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto stored, w.query_optional<std::string>("SELECT status FROM runs WHERE id = ?1", run_id));
    if (!stored) return Error::not_found(fmt::format("run {}", run_id));
    BOOST_OUTCOME_TRY(RunStatus from, RunStatus::parse(*stored));
    // Staying in the same status is allowed without asking can_move_to: it renews the note and the
    // time, and leaves the error column alone.
    if (from == to) {
      BOOST_OUTCOME_TRY(w.execute("UPDATE runs SET status_note = ?2, updated_at = ?3 WHERE id = ?1", run_id, note, stamp));
      return success();
    }
    if (!from.can_move_to(to)) return not_allowed(run_id, from, to);
    // A missing error keeps the stored one, but a missing note clears the old note.
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE runs SET status = ?2, status_note = ?3, error = COALESCE(?4, error), updated_at = ?5 WHERE id = ?1",
        run_id, to.text(), note, error, stamp));
    return success();
  });
}

// Compares and sets in a single statement: of two callers claiming the same run from the same
// status, one changes the row and gets true, the other matches nothing and gets false. False also
// covers a run that doesn't exist.
Result<bool> claim(const db::Conn& c, std::string_view run_id, RunStatus from, RunStatus to,
                   const std::optional<std::string>& note) {
  // A move the status machine forbids is an error, not a lost claim, and is found before the
  // database is touched.
  if (!from.can_move_to(to)) return not_allowed(run_id, from, to);
  BOOST_OUTCOME_TRY(int changed, c.conn()->execute("UPDATE runs SET status = ?3, status_note = ?4, updated_at = ?5 "
                                                   "WHERE id = ?1 AND status = ?2",
                                                   run_id, from.text(), to.text(), note, db::now()));
  return changed == 1;
}

Result<Inserted> insert_run_once(const db::Conn& c, const NewRun& run) { return insert(c, new_id("run"), run); }

// The id in the result can differ from the one passed in: when the intent or tool use is already
// stored, that earlier run's id comes back.
Result<Inserted> insert_run_as(const db::Conn& c, std::string_view run_id, const NewRun& run) {
  return insert(c, std::string(run_id), run);
}

// Cancels the film's runs still awaiting confirmation, except the one to keep, and returns the ids
// it changed. Updating and collecting in one statement leaves no gap in which a run could be
// confirmed between the two.
Result<std::vector<std::string>> supersede_awaiting(const db::Conn& c, std::string_view project_id,
                                                    std::string_view keep_run_id) {
  BOOST_OUTCOME_TRY(auto ids, first_texts(*c.conn(),
                                          "UPDATE runs SET status = 'cancelled', status_note = ?3, updated_at = ?4 "
                                          "WHERE project_id = ?1 AND status = 'awaiting_confirm' AND id <> ?2 "
                                          "RETURNING id",
                                          project_id, keep_run_id, clean_cancel, db::now()));
  // SQLite promises no order for RETURNING, so the ids are sorted to give a stable result.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<void> mark_sending(const db::Conn& c, std::string_view run_id, const boost::json::value& body) {
  const std::string text = json::write(body);
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    // The status change and the sent columns are written in one atomic block. The note set here is
    // what tells cancel_while_sending that a request may be on its way. A run already submitting
    // passes too, and its time and body are replaced.
    BOOST_OUTCOME_TRY(transition(tx, run_id, RunStatus::Submitting, std::string(starting), std::nullopt));
    BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE runs SET sent_at = ?2, sent_body_json = ?3 WHERE id = ?1",
                                              run_id, db::now(), text));
    return success();
  });
}

// Stores the handle even if the run was cancelled while the request was on its way, and returns
// true in that case. The cancelled run keeps its status and note, but now has the status URL by
// which cancelled_to_watch finds it. A submitting run becomes queued, loses its note and returns
// false.
Result<bool> mark_submitted(const db::Conn& c, std::string_view run_id, const FalHandle& handle) {
  // The handle and the status it left come back from one statement: fal has the request now,
  // and a second read failing would report a failed save and lose it.
  std::optional<std::string> status;
  // The right-hand sides of SET all see the row as it was, so the note's CASE still tests the old
  // status although the status is assigned first. RETURNING gives the new one.
  BOOST_OUTCOME_TRY(c.conn()->for_each(
      "UPDATE runs SET status = CASE status WHEN 'submitting' THEN 'queued' ELSE status END, "
      "status_note = CASE status WHEN 'submitting' THEN NULL ELSE status_note END, fal_request_id = ?2, "
      "fal_status_url = ?3, fal_response_url = ?4, fal_cancel_url = ?5, updated_at = ?6 "
      "WHERE id = ?1 AND status IN ('submitting', 'cancelled') RETURNING status",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto now_status, row.get<std::string>(0));
        status = std::move(now_status);
        return success();
      },
      run_id, handle.request_id, handle.status_url, handle.response_url, handle.cancel_url, db::now()));
  // No row came back, so nothing was written: the run is missing or has another status, such as
  // already queued.
  if (!status) return Error::invalid_state(fmt::format("run {} was not submitting", run_id));
  return *status == "cancelled";
}

// The note decides what the user is told. While it still reads "Starting" the request may have
// gone out, so the cancel is marked unsure and run_row counts the run as lost until a request id
// arrives. With any other note, or none, it becomes the clean cancel that auto_spend_since leaves
// out.
Result<bool> cancel_while_sending(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(int changed,
                    c.conn()->execute("UPDATE runs SET status = 'cancelled', status_note = CASE status_note WHEN ?2 "
                                      "THEN ?3 ELSE ?4 END, updated_at = ?5 WHERE id = ?1 AND status = 'submitting'",
                                      run_id, starting, unsure_cancel, clean_cancel, db::now()));
  // False means the run had already left submitting, and its row is unchanged.
  return changed == 1;
}

Result<void> set_result_manifest(const db::Conn& c, std::string_view run_id, const boost::json::value& manifest) {
  BOOST_OUTCOME_TRY(c.conn()->execute("UPDATE runs SET result_json = ?2, updated_at = ?3 WHERE id = ?1", run_id,
                                      json::write(manifest), db::now()));
  return success();
}

// An empty optional means no manifest has been stored; text that doesn't parse is an error, so the
// two can't be confused.
Result<std::optional<boost::json::value>> result_manifest(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto text,
                    c.conn()->query_value<std::optional<std::string>>("SELECT result_json FROM runs WHERE id = ?1", run_id));
  if (!text) return std::optional<boost::json::value>{};
  auto parsed = json::parse_strict(*text);
  if (!parsed) return Error(std::move(parsed).error());
  return std::optional<boost::json::value>(std::move(parsed).value());
}

Result<FalUrls> fal_urls(const db::Conn& c, std::string_view run_id) {
  auto urls = [](const db::Row& row) -> Result<FalUrls> {
    FalUrls u;
    BOOST_OUTCOME_TRY(u.status_url, row.get<std::optional<std::string>>(0));
    BOOST_OUTCOME_TRY(u.response_url, row.get<std::optional<std::string>>(1));
    BOOST_OUTCOME_TRY(u.cancel_url, row.get<std::optional<std::string>>(2));
    return u;
  };
  BOOST_OUTCOME_TRY(auto found, read::one(*c.conn(),
                                          "SELECT fal_status_url, fal_response_url, fal_cancel_url FROM runs WHERE id = ?1",
                                          urls, run_id));
  // A missing run is an error, while a run without a handle yet gives a FalUrls whose members are
  // empty.
  if (!found) return Error(db::no_row_error());
  return std::move(*found);
}

// A cancelled run is worth watching while it has a status URL, which mark_submitted stores, and no
// picture, hidden ones included. The day is counted from updated_at, so a later write that renews
// that time extends the watch.
Result<std::vector<Run>> cancelled_to_watch(const db::Conn& c) {
  // Only films of this computer: an account film's requests are the generation service's, and
  // watching them here would ask fal with this computer's key. The ids come from the writer,
  // released before the runs are loaded.
  BOOST_OUTCOME_TRY(auto ids, first_texts(*c.conn(),
                                          "SELECT r.id FROM runs r JOIN projects p ON p.id = r.project_id "
                                          "WHERE p.account_id IS NULL AND r.status = 'cancelled' "
                                          "AND r.fal_status_url IS NOT NULL "
                                          "AND julianday(r.updated_at) >= julianday('now', '-1 day') "
                                          "AND NOT EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id) "
                                          "ORDER BY r.created_at"));
  return readable_runs(c, ids, [](Run&) {});
}

}  // namespace quorvella_core::repo::runs
