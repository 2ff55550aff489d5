// Polling a run at fal until its result is stored (and collected), it ends, or it waits too long;
// and settling how sure a cancelled run's note may be.

#include <variant>

#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "core/runs/service_run.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/clock.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/on_pool.hpp"
#include "gen/fal/answers.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;
namespace fal = quorvella_gen::fal;
using models::Run;
using models::RunStatus;
using std::chrono::steady_clock;

namespace {

// A cancel settled elsewhere: nothing is left to watch.
bool settled(const Run& run) {
  // A missing note becomes an empty string, which matches neither test. The first test wants the
  // whole sentence, the second finds its phrase anywhere in the note.
  const std::string note = run.status_note.value_or("");
  return note == notes::never_charged || note.find("not billed") != std::string::npos;
}

// Every answer of one cycle, folded into what polling does next.
using Polled =
    std::variant<fal::polled::Queued, fal::polled::Running, fal::polled::Made, fal::polled::Gone, fal::polled::Expired,
                 fal::polled::StartDeadlinePassed, fal::polled::Transient, fal::polled::Definitive>;

// Asks for the status first and for the result only once that is Completed, so the caller gets one
// variant in which Completed no longer occurs.
asio::awaitable<Polled> ask(const fal::FalClient& client, const std::string& status_url,
                            const std::string& response_url) {
  fal::Status status = co_await client.status(status_url);
  if (!std::holds_alternative<fal::polled::Completed>(status)) {
    co_return std::visit(
        [](auto&& a) -> Polled {
          using A = std::decay_t<decltype(a)>;
          // Completed was ruled out above, but `std::visit` needs a branch that compiles for each
          // alternative, and Polled can't hold a Completed.
          if constexpr (std::is_same_v<A, fal::polled::Completed>) {
            return fal::polled::Definitive{};
          } else {
            return std::move(a);
          }
        },
        std::move(status));
  }
  fal::Outcome result = co_await client.result(response_url);
  // The result's start deadline is one of fal's own final failures.
  if (std::holds_alternative<fal::polled::StartDeadlinePassed>(result)) {
    // As a Definitive, this text goes through `failure_note`, which matches it word for word.
    co_return fal::polled::Definitive{"fal's start deadline passed"};
  }
  co_return std::visit([](auto&& a) -> Polled { return std::move(a); }, std::move(result));
}

}  // namespace

// The runner and the id are taken by value so that the coroutine's frame owns them: a caller's
// references could be gone when it resumes.
asio::awaitable<void> Runner::poll(Runner runner, std::string run_id) {
  const Runner& r = runner;
  auto service = co_await on_pool(r, [&] { return is_service_run(r.db(), run_id); });
  if (!service) {
    spdlog::error("poll {}: {}", run_id, service.error());
    co_return;
  }
  if (service.value()) co_return;
  // An empty watch ends the task before fal is asked anything. Otherwise `watched` lives until
  // this coroutine ends, covering the polling, the collecting and the last change of note.
  auto watched = r.watch(run_id);
  if (!watched) co_return;
  co_await poll_watched(runner, run_id);
  // However the watching ended, nobody is left to settle a `making_sure` note, so it becomes the
  // sentence that promises least.
  co_await on_pool(r, [&] {
    auto run = repo::runs::get_run(r.db(), run_id);
    if (run && run.value().status == RunStatus::Cancelled && run.value().status_note == notes::making_sure) {
      renote(r, run_id, run.value().project_id, RunStatus::Cancelled, notes::may_be_charged);
    }
  });
}

// Each cycle reads the run afresh, because a cancel or another move can land during the pause,
// then asks fal once and acts on the answer. It returns when the run has ended, was handed to
// `collect_watched`, or can't be followed further.
asio::awaitable<void> Runner::poll_watched(Runner runner, std::string run_id) {
  const Runner& r = runner;
  const Timing& t = r.timing();
  std::chrono::nanoseconds wait = t.poll_wait;
  // Start of an unbroken row of Transient answers; Queued or Running clears it.
  std::optional<steady_clock::time_point> failing_since;
  // Counts time in the queue from the start of the watch. Running clears it, a later Queued starts
  // it again, and a Transient leaves it ticking.
  std::optional<steady_clock::time_point> waiting_since = monotonic_now();
  std::optional<steady_clock::time_point> cancel_seen;
  // True once this loop has written `never_charged` while fal still held the request in its queue.
  // Watching goes on, because a later Running answer has to take that promise back.
  bool settled_before_start = false;

  for (;;) {
    auto read = co_await on_pool(r, [&] { return repo::runs::get_run(r.db(), run_id); });
    if (!read) {
      spdlog::error("poll {}: {}", run_id, read.error());
      co_return;
    }
    const Run run = std::move(read.value());
    const std::string& film = run.project_id;
    const bool cancelled = run.status == RunStatus::Cancelled;
    const bool making_sure = cancelled && run.status_note == notes::making_sure;
    const bool watching = making_sure || settled_before_start;
    // A settled note ends the watch unless this loop wrote it; without the flag, the cycle after
    // that write would stop here.
    if (cancelled && !settled_before_start && settled(run)) co_return;
    // Kept from the first sighting, so `cancel_check` measures from when this loop noticed the
    // cancel, not from the latest cycle.
    if (making_sure && !cancel_seen) cancel_seen = monotonic_now();

    auto urls = co_await on_pool(r, [&] { return repo::runs::fal_urls(r.db(), run_id); });
    if (!urls || !urls.value().status_url || !urls.value().response_url) {
      co_await on_pool(r, [&] { r.fail(run_id, film, RunStatus::Failed, notes::didnt_work, "run has no fal handle"); });
      co_return;
    }
    auto client = r.client();
    if (!client) {
      co_await on_pool(r, [&] {
        if (!cancelled) r.fail(run_id, film, RunStatus::Unknown, notes::paused, "no fal key");
      });
      // A key installed while this cycle ran would find the run not paused yet.
      if (r.has_fal()) {
        // The runner is a parameter and not a capture: the lambda object is gone after this
        // statement, while its parameters live on in the coroutine's frame.
        r.spawn([](Runner again) -> asio::awaitable<void> { co_await on_pool(again, [&] { again.resume_paused(); }); }(r));
      }
      co_return;
    }

    Polled answer = co_await ask(client.value(), *urls.value().status_url, *urls.value().response_url);
    auto renoted = [&](std::string_view note) -> asio::awaitable<void> {
      co_await on_pool(r, [&] { renote(r, run_id, film, RunStatus::Cancelled, note); });
    };

    if (std::holds_alternative<fal::polled::Queued>(answer)) {
      failing_since.reset();
      if (!waiting_since) waiting_since = monotonic_now();
      // `making_sure` implies that `cancel_seen` was set earlier in this cycle, so it can be
      // dereferenced. The new note makes `making_sure` false from the next cycle on, so this is
      // written once.
      if (making_sure && monotonic_now() - *cancel_seen >= t.cancel_check) {
        co_await renoted(notes::never_charged);
        settled_before_start = true;
      }
    } else if (std::holds_alternative<fal::polled::Running>(answer)) {
      // A run in another status, such as Cancelled, keeps it; only its note may change below.
      if (run.status == RunStatus::Queued) {
        co_await on_pool(r, [&] {
          auto moved = repo::runs::transition(r.db(), run_id, RunStatus::Running, std::nullopt, std::nullopt);
          if (!moved) spdlog::error("run {}: {}", run_id, moved.error());
          r.notify(run_id, film);
        });
      }
      failing_since.reset();
      waiting_since.reset();
      // It did start, so the charge is possible again. The loop still follows the run, since
      // `may_be_charged` isn't a settled note.
      if (watching) {
        co_await renoted(notes::may_be_charged);
        settled_before_start = false;
      }
    } else if (auto* made = std::get_if<fal::polled::Made>(&answer)) {
      // A cancelled run isn't dropped here: its note is corrected, then it takes the same path of
      // storing and collecting as any other.
      if (watching) co_await renoted(notes::may_be_charged);
      // The description is kept before anything is fetched, so a retry never asks fal again.
      auto stored = co_await on_pool(r, [&] {
        // The manifest and the status change in one unit, so the run doesn't reach Collecting
        // without the description that collecting works from.
        return r.db().atomic([&](db::Tx& tx) -> Result<void> {
          BOOST_OUTCOME_TRY(repo::runs::set_result_manifest(tx, run_id, made->manifest));
          return repo::runs::transition(tx, run_id, RunStatus::Collecting, std::nullopt, std::nullopt);
        });
      });
      if (!stored) {
        spdlog::error("run {}: {}", run_id, stored.error());
        co_return;
      }
      co_await on_pool(r, [&] { r.notify(run_id, film); });
      co_await collect_watched(runner, run_id);
      co_return;
    } else if (std::holds_alternative<fal::polled::Gone>(answer)) {
      // With `settled_before_start` the note already says `never_charged`, so nothing is written
      // in that case.
      if (making_sure) {
        co_await renoted(notes::never_charged);
      } else if (!cancelled) {
        co_await on_pool(r, [&] { r.expired(run_id, film); });
      }
      co_return;
    } else if (std::holds_alternative<fal::polled::Expired>(answer)) {
      // Tests `watching`, unlike Gone above, because here a `never_charged` written by this loop
      // has to be withdrawn too.
      if (watching) {
        co_await renoted(notes::may_be_charged);
      } else {
        co_await on_pool(r, [&] { r.expired(run_id, film); });
      }
      co_return;
    } else if (std::holds_alternative<fal::polled::StartDeadlinePassed>(answer)) {
      if (watching) {
        co_await renoted(notes::never_charged);
      } else if (!cancelled) {
        co_await on_pool(r, [&] {
          r.fail(run_id, film, RunStatus::Failed, "The model was too busy to start it. Nothing was charged; try again.",
                 "fal's start deadline passed");
        });
      }
      co_return;
    } else if (auto* refusal = std::get_if<fal::polled::Definitive>(&answer)) {
      if (making_sure) {
        co_await renoted(notes::never_charged);
      } else if (!cancelled) {
        co_await on_pool(r, [&] { r.fail(run_id, film, RunStatus::Failed, failure_note(refusal->text), refusal->text); });
      }
      co_return;
    } else {
      const auto& passing = std::get<fal::polled::Transient>(answer);
      if (!failing_since) failing_since = monotonic_now();
      spdlog::warn("poll {}: {}", run_id, passing.text);
      // A single good answer restarts this limit, so only failures without a break use it up.
      if (monotonic_now() - *failing_since >= t.answer_limit) {
        co_await on_pool(r, [&] { r.give_up(run_id, film, passing.text); });
        co_return;
      }
    }

    // Reached after every answer that didn't end the watch. `give_up` skips a cancelled run, whose
    // note `poll` then settles.
    if (waiting_since && monotonic_now() - *waiting_since >= t.queue_limit) {
      co_await on_pool(r, [&] { r.give_up(run_id, film, "still waiting in fal's queue after the wait limit"); });
      co_return;
    }
    // Only retries after a failure are jittered.
    co_await pause(failing_since ? fal::jitter(wait) : wait);
    // Grows by half each cycle up to the maximum: 2 s becomes 3 s, then 4.5 s. Multiplying first
    // matters, as 3 / 2 alone is 1 in integers.
    wait = std::min<std::chrono::nanoseconds>(wait * 3 / 2, t.poll_wait_max);
  }
}

}  // namespace quorvella_core::runs
