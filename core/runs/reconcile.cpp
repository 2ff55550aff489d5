// Reconciling a run whose handle was never stored: looking up, in fal's history of its endpoint
// around the time it was sent, the one request whose input equals what it sent.

#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/clock.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/on_pool.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/validate.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;
namespace fal = quorvella_gen::fal;
namespace caps = quorvella_gen::capabilities;
using models::Run;
using models::RunStatus;
using namespace std::chrono;

// The name goes into the "reconciled" event. `cant_tell` leaves the switch and shares the last
// return, which also covers a value outside the enumerators.
std::string_view text(Reconciled r) {
  switch (r) {
    case Reconciled::made:
      return "made";
    case Reconciled::still_running:
      return "still_running";
    case Reconciled::never_made:
      return "never_made";
    case Reconciled::cant_tell:
      break;
  }
  return "cant_tell";
}

namespace {

// One day; `reconcile` doesn't look up a run sent longer ago than this.
constexpr seconds history_age{86'400};

// An RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "±HH:MM".
Result<sys_time<nanoseconds>> parse_rfc3339(std::string_view s) {
  const auto bad = [&] { return Error::other(fmt::format("not an RFC 3339 time: {}", s)); };
  // Reads n characters as one integer. It fails when the text is too short or the parse stops
  // early: "1x" yields 1 but ends one character short.
  auto number = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
    return ec == std::errc() && end == s.data() + at + n;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The shortest form is 19 characters of date and time plus "Z". Testing for 20 first makes the
  // fixed positions here, and s[19] below, valid to index.
  if (s.size() < 20 || !number(0, 4, y) || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' || !number(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) ||
      s[16] != ':' || !number(17, 2, se)) {
    return bad();
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // `ok()` refuses days the month doesn't have. Second 60 is let through for leap seconds, and the
  // sum at the end carries it into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || se > 60) return bad();
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (s[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000;
    const std::size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and then 50,000,000
      // ns. After nine digits the scale is 0, so further digits are read but add nothing.
      fraction += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot needs at least one digit after it.
    if (at == from) return bad();
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!number(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !number(at + 4, 2, om)) return bad();
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00 UTC.
  return sys_days(date) + hours(h) + minutes(mi) + seconds(se) + fraction - offset;
}

}  // namespace

// Takes on a run that is Unknown, or Cancelled with `may_be_charged`, and has no status URL. Each
// `cant_tell` returned before the lookup leaves the run unchanged and logs no event; errors go
// back to the caller.
asio::awaitable<Result<Reconciled>> Runner::reconcile(Runner runner, std::string run_id) {
  const Runner& r = runner;
  BOOST_OUTCOME_CO_TRY(auto run, co_await on_pool(r, [&] { return repo::runs::get_run(r.db(), run_id); }));
  BOOST_OUTCOME_CO_TRY(auto urls, co_await on_pool(r, [&] { return repo::runs::fal_urls(r.db(), run_id); }));
  const bool unknown = run.status == RunStatus::Unknown;
  const bool cancelled = run.status == RunStatus::Cancelled && run.status_note == notes::may_be_charged;
  if (!unknown && !cancelled) co_return Reconciled::cant_tell;
  // A run with fal's handle is followed through it.
  if (urls.status_url) co_return Reconciled::cant_tell;
  BOOST_OUTCOME_CO_TRY(auto sent, co_await on_pool(r, [&] { return repo::runs::sent(r.db(), run_id); }));
  if (!sent) co_return Reconciled::cant_tell;
  auto client = r.client();
  if (!client) co_return Reconciled::cant_tell;
  BOOST_OUTCOME_CO_TRY(auto row, caps::model(run.settings.model_id));
  // The history is searched by endpoint, which isn't read from the run but derived again from its
  // settings.
  BOOST_OUTCOME_CO_TRY(auto endpoint, caps::validate(row, run.settings));
  BOOST_OUTCOME_CO_TRY(auto sent_at, parse_rfc3339(sent->first));

  const auto now = time_point_cast<nanoseconds>(wall_now());
  const auto limit = duration_cast<seconds>(r.timing().queue_limit);
  // A limit too large to add to a moment is an hour.
  const seconds wait = limit.count() > (seconds::max().count() / 2) ? seconds(3'600) : limit + seconds(900);
  const auto deadline = sent_at + wait;
  if (now - sent_at > history_age) co_return Reconciled::cant_tell;
  // Ten minutes of slack on both sides. For a run sent at 12:00 with a one-hour queue limit, the
  // wait is 4,500 s, the deadline 13:15 and the window 11:50 to 13:25, cut off at the present
  // moment.
  const auto start = sent_at - seconds(600);
  const auto end = std::min(now, deadline + seconds(600));

  BOOST_OUTCOME_CO_TRY(auto known, co_await on_pool(r, [&] { return repo::runs::known_requests_since(r.db(), run_id); }));
  const bool video = run.settings.video.has_value();
  auto found = co_await client.value().find_request(endpoint, db::stamp(start), db::stamp(end), std::move(known),
                                                    sent->second, video);

  // Starts as the unsure answer, so a failed lookup, or a NotFound that proves nothing yet, ends
  // there without a branch of its own.
  Reconciled outcome = Reconciled::cant_tell;
  if (!found) {
    spdlog::info("reconcile {}: {}", run_id, found.error());
  } else if (std::holds_alternative<fal::history::NotFound>(found.value())) {
    // Before the deadline the request might still turn up, so its absence isn't proof. A cancelled
    // run is left as it is, with its `may_be_charged` note.
    if (now > deadline && unknown) {
      BOOST_OUTCOME_CO_TRY(co_await on_pool(r, [&] {
        return repo::runs::transition(r.db(), run_id, RunStatus::Failed,
                                      "It never reached the model, so nothing was made or charged. Retry to make it.",
                                      std::nullopt);
      }));
      outcome = Reconciled::never_made;
    }
  } else if (std::holds_alternative<fal::history::Running>(found.value())) {
    // The status stays Unknown and just the sentence changes; a cancelled run keeps its own.
    if (unknown) {
      BOOST_OUTCOME_CO_TRY(co_await on_pool(r, [&] {
        return repo::runs::transition(r.db(), run_id, RunStatus::Unknown,
                                      "It reached the model and is still being made. Check again in a bit.",
                                      std::nullopt);
      }));
    }
    outcome = Reconciled::still_running;
  } else if (auto* made = std::get_if<fal::history::Made>(&found.value())) {
    BOOST_OUTCOME_CO_TRY(co_await on_pool(r, [&] {
      // The request id, the output and the status are stored as one unit, so an error in any of
      // them leaves the run as unsure as before and a later call can try again.
      return r.db().atomic([&](db::Tx& tx) -> Result<void> {
        BOOST_OUTCOME_TRY(
            tx.connection().execute("UPDATE runs SET fal_request_id = ?2 WHERE id = ?1", run_id, made->request_id));
        BOOST_OUTCOME_TRY(repo::runs::set_result_manifest(tx, run_id, made->output));
        return repo::runs::transition(tx, run_id, RunStatus::Collecting, std::nullopt, std::nullopt);
      });
    }));
    outcome = Reconciled::made;
  }
  // A request fal failed is not recorded on the run: it stays as unsure as it was.
  if (found && std::holds_alternative<fal::history::Failed>(found.value())) outcome = Reconciled::cant_tell;

  // Every outcome of the lookup is logged and announced, `cant_tell` included. A failed write
  // above has already returned its error and doesn't get here.
  co_await on_pool(r, [&] {
    boost::json::object data;
    data["outcome"] = text(outcome);
    repo::settings::log_event(r.db(), run.project_id, "reconciled", run_id, data);
    r.notify(run_id, run.project_id);
  });
  // Spawned only once Collecting is stored, and not awaited: the caller hears `made` while the
  // images are still to be fetched.
  if (outcome == Reconciled::made) r.spawn_collect(run_id);
  co_return outcome;
}

}  // namespace quorvella_core::runs
