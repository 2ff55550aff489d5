// Driving a run: preparing its request, sending it to fal's queue, waiting out rate limits,
// saving fal's handle and handing the run to polling.

#include <exception>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "core/blobs/bring_here.hpp"
#include "core/runs/service_run.hpp"
#include "core/reads/read.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/cancel.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/on_pool.hpp"
#include "core/store/blocking.hpp"
#include "core/variants/pool.hpp"
#include "gen/capabilities/body.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/fal/answers.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;
namespace fal = quorvella_gen::fal;
namespace caps = quorvella_gen::capabilities;
namespace fs = std::filesystem;
using models::Run;
using models::RunStatus;

namespace {

// The note for sends whose outcome isn't known, and for a run fal accepted but whose handle
// couldn't be saved.
constexpr std::string_view may_be_made = "This may already have been made and charged.";
constexpr std::chrono::seconds bring_wait{60};

// What a run sends, once prepared.
struct Outgoing {
  // Kept with the request so that the uploads, the send and a later cancel go through the same
  // client.
  fal::FalClient client;
  std::string endpoint;
  boost::json::value body;
};

std::string couldnt_use(std::size_t n) {
  return fmt::format("Couldn't use reference {}. Nothing was made; try again.", n);
}

// A picture to send: its file and the note that names it when it can't be used.
struct Picture {
  fs::path file;
  std::size_t position = 0;  // from 1, over the references, then Start and End
};

// The files of the references, then Start's and End's; the first that can't be found stops.
std::variant<std::vector<Picture>, Unsent> files_of(const Runner& r, const Run& run) {
  std::vector<Picture> out;
  const auto& refs = run.settings.references;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto path = r.send_path(run.id, run.project_id, i, refs[i].source);
    if (!path) return Unsent{couldnt_use(i + 1), path.error().to_string()};
    out.push_back({std::move(path.value()), i + 1});
  }
  if (run.settings.video) {
    const auto& v = *run.settings.video;
    // Start comes before End, and a frame that isn't set takes no place. `prepare` hands out the
    // uploaded URLs by this same order, so the two must change together.
    for (auto [frame, label] : {std::pair{&v.start, "Start"}, std::pair{&v.end, "End"}}) {
      if (!*frame) continue;
      // `out.size()` continues the count of the references: with two of them Start gets index 2
      // and End index 3, or End gets 2 when there is no Start.
      auto path = r.send_path(run.id, run.project_id, out.size(), (*frame)->source);
      if (!path) {
        return Unsent{fmt::format("Couldn't use the {} image. Nothing was made; try again.", label),
                      path.error().to_string()};
      }
      out.push_back({std::move(path.value()), out.size() + 1});
    }
  }
  return out;
}

// The JPEG bytes of every picture, in order, each brought to this computer first.
std::variant<std::vector<std::vector<std::byte>>, Unsent> jpegs_of(const Runner& r,
                                                                   const std::vector<Picture>& pictures) {
  std::vector<std::vector<std::byte>> out;
  for (const auto& p : pictures) {
    (void)blobs::bring_here(r.db(), p.file, bring_wait);
    auto jpeg = variants::reference_jpeg(p.file);
    if (!jpeg) {
      std::string note = couldnt_use(p.position);
      return Unsent{note, "rejected: " + note};
    }
    out.push_back(std::move(jpeg.value()));
  }
  return out;
}

using Prepared = std::variant<Outgoing, Unsent>;

// Turns a run into what is sent, or into the note and detail of the first thing that stopped it.
// The key, the model and the settings are checked before files are read, and all pictures are
// converted before the first upload, so a bad picture costs no transfer. Nothing enters fal's
// queue here.
asio::awaitable<Prepared> prepare(const Runner& r, const Run& run) {
  auto client = r.client();
  if (!client) co_return Unsent::from(client.error());
  auto row = caps::model(run.settings.model_id);
  if (!row) co_return Unsent::from(Error(row.error()));
  auto endpoint = caps::validate(row.value(), run.settings);
  if (!endpoint) co_return Unsent::from(Error(endpoint.error()));

  using Pictures = std::variant<std::vector<std::vector<std::byte>>, Unsent>;
  // Finding, bringing and converting the pictures can block for long, so it is one job on the
  // pool. Its references stay valid because this frame waits for it.
  auto job = [&]() -> Pictures {
    auto files = files_of(r, run);
    if (auto* unsent = std::get_if<Unsent>(&files)) return std::move(*unsent);
    return jpegs_of(r, std::get<std::vector<Picture>>(files));
  };
  Pictures made = Unsent{};
  // An exception from the job becomes an ordinary refusal; passing through, it would end the drive
  // with the run still "submitting".
  try {
    made = co_await on_pool(r, job);
  } catch (...) {
    Error failed = store::detail::task_failed(std::current_exception());
    co_return Unsent{std::string(notes::didnt_work), failed.to_string()};
  }
  if (auto* unsent = std::get_if<Unsent>(&made)) co_return std::move(*unsent);
  auto& jpegs = std::get<std::vector<std::vector<std::byte>>>(made);

  std::vector<std::string> urls;
  // One after another, so `urls` keeps the order of the pictures; the first failed upload ends the
  // preparation.
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    const std::size_t n = i + 1;
    auto url = co_await client.value().upload(std::move(jpegs[i]), fmt::format("reference-{}.jpg", n), "image/jpeg");
    if (!url) co_return Unsent{couldnt_use(n), fmt::format("reference {} upload failed: {}", n, url.error())};
    urls.push_back(std::move(url.value()));
  }

  const auto& refs = run.settings.references;
  quorvella_gen::Result<boost::json::object> body = boost::json::object();
  if (!run.settings.video) {
    std::vector<std::string_view> views(urls.begin(), urls.end());
    body = caps::body(row.value(), run.settings, views);
  } else {
    caps::video::VideoInputs inputs;
    // The first `refs.size()` URLs are the references', the rest the frames'. With two references
    // and both frames, Start is `urls[2]` and End `urls[3]`; without Start, `next` stays 2 and End
    // is `urls[2]`.
    inputs.references.assign(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(refs.size()));
    std::size_t next = refs.size();
    if (run.settings.video->start) inputs.start = urls[next++];
    if (run.settings.video->end) inputs.end = urls[next];
    body = caps::video::video_body(row.value(), run.settings, inputs);
  }
  if (!body) co_return Unsent::from(Error(body.error()));
  co_return Outgoing{std::move(client.value()), std::move(endpoint.value()),
                     boost::json::value(std::move(body.value()))};
}

// A run is cancelled: its note becomes `note`, announced.
asio::awaitable<bool> cancelled(const Runner& r, const std::string& run_id, const std::string& film,
                                std::string_view note) {
  co_return co_await on_pool(r, [&] { return r.cancelled_meanwhile(run_id, film, note); });
}

asio::awaitable<void> failed_with(const Runner& r, const std::string& run_id, const std::string& film, RunStatus status,
                                  std::string_view note, std::string_view detail) {
  co_await on_pool(r, [&] { r.fail(run_id, film, status, note, detail); });
}

// Whether the run already holds this handle and moved on from "submitting": an earlier attempt
// stored it although it reported a failure. Its answer: whether the run is cancelled.
std::optional<bool> saved_already(const Runner& r, std::string_view run_id, const fal::Handle& handle) {
  // No answer when the read fails, the run is missing, it is still "submitting" or it holds
  // another request id; an empty stored id counts as different. The caller then keeps its own
  // error.
  auto found = reads::one(*r.db().read(), "SELECT status, fal_request_id FROM runs WHERE id = ?1",
                          reads::columns<std::string, std::optional<std::string>>, run_id);
  if (!found || !found.value()) return std::nullopt;
  const auto& [status, request] = *found.value();
  if (status == RunStatus(RunStatus::Submitting).text() || request != handle.request_id) return std::nullopt;
  return status == RunStatus(RunStatus::Cancelled).text();
}

}  // namespace

// Gives true when the run was cancelled in the meantime, false when it goes on as usual, and an
// error once five attempts have failed. The pause doubles each time: from a `save_pause` of p the
// waits are p, 2p, 4p and 8p. The parameters are taken by value, so they live as long as the
// coroutine.
asio::awaitable<Result<bool>> Runner::save_handles(Runner runner, std::string run_id, fal::Handle handle) {
  const Runner& r = runner;
  const repo::runs::FalHandle stored{handle.request_id, handle.status_url, handle.response_url, handle.cancel_url};
  std::chrono::nanoseconds wait = r.timing().save_pause;
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto job = [&]() -> Result<bool> {
      auto saved = repo::runs::mark_submitted(r.db(), run_id, stored);
      if (saved) return saved;
      // An attempt can report a failure although its write went through. Trying again would then
      // meet a run no longer "submitting", so the stored handle counts as success.
      if (auto already = saved_already(r, run_id, handle)) return *already;
      return saved;
    };
    auto saved = co_await on_pool(r, job);
    if (saved) co_return saved;
    if (attempt == attempts) {
      // The log line keeps the request id and the addresses, as the row doesn't hold them.
      spdlog::error("run {}: fal accepted it (request {}, status {}, result {}) but its handle couldn't be saved: {}",
                    run_id, handle.request_id, handle.status_url, handle.response_url, saved.error());
      co_await on_pool(r, [&] {
        // Read only for the film's id, which the notice needs; without it the status still
        // changes, unannounced.
        auto run = repo::runs::get_run(r.db(), run_id);
        auto moved = repo::runs::transition(r.db(), run_id, RunStatus::Unknown, std::string(may_be_made),
                                            saved.error().to_string());
        if (!moved) spdlog::error("run {}: {}", run_id, moved.error());
        if (run) r.notify(run_id, run.value().project_id);
      });
      co_return std::move(saved.error());
    }
    spdlog::warn("run {}: saving fal's handle failed ({}); trying again", run_id, saved.error());
    co_await pause(wait);
    wait *= 2;
  }
}

// Takes a run from "submitting" to polling: prepare once, send until fal gives a final answer,
// save the handle, then poll. Each way out of the loop but acceptance first asks `cancelled`, so a
// failure isn't written over a cancel that came during the send.
asio::awaitable<void> Runner::drive(Runner runner, std::string run_id) {
  const Runner& r = runner;
  auto service = co_await on_pool(r, [&] { return is_service_run(r.db(), run_id); });
  if (!service) {
    // Unsure whose run it is: driving a service press here would make it twice.
    spdlog::error("drive {}: {}", run_id, service.error());
    co_return;
  }
  if (service.value()) co_return;
  auto read = co_await on_pool(r, [&] { return repo::runs::get_run(r.db(), run_id); });
  if (!read) {
    spdlog::error("drive {}: {}", run_id, read.error());
    co_return;
  }
  const Run run = std::move(read.value());
  const std::string& film = run.project_id;

  Prepared prepared = co_await prepare(r, run);
  if (auto* unsent = std::get_if<Unsent>(&prepared)) {
    co_await failed_with(r, run_id, film, RunStatus::Failed, unsent->note, unsent->detail);
    co_return;
  }
  Outgoing& out = std::get<Outgoing>(prepared);
  // fal gets the queue limit as its start deadline, cut to whole seconds; when it passes, the
  // answer is `StartDeadlinePassed` below.
  const auto start_timeout = std::chrono::duration_cast<std::chrono::seconds>(r.timing().queue_limit);

  // Counts the rate-limit waits already taken, over the whole drive.
  std::size_t step = 0;
  std::optional<fal::Handle> accepted;
  while (!accepted) {
    // Asked before each send, also after a wait, so a run cancelled while waiting isn't sent. No
    // earlier send was accepted, hence the note.
    if (co_await cancelled(r, run_id, film, notes::never_charged)) co_return;
    // The body is recorded before the request leaves. If that fails nothing is sent, which is why
    // the run can be marked "failed" with a promise that nothing was made.
    auto marked = co_await on_pool(r, [&]() -> Result<void> {
      BOOST_OUTCOME_TRY(repo::runs::mark_sending(r.db(), run_id, out.body));
      r.notify(run_id, film);
      return success();
    });
    if (!marked) {
      co_await failed_with(r, run_id, film, RunStatus::Failed,
                           "This never started, so nothing was made. Retry to start it.",
                           fmt::format("couldn't record the send: {}", marked.error()));
      co_return;
    }

    fal::Submitted outcome = co_await out.client.submit_with(out.endpoint, out.body, start_timeout);

    if (auto* limited = std::get_if<fal::submitted::RateLimited>(&outcome)) {
      const auto& steps = r.timing().submit_waits;
      if (step < steps.size()) {
        // A wait named by fal goes before our own jittered step, and both are cut to
        // `submit_wait_max`. With three steps there are at most three waits and four sends; a
        // fourth rate limit fails the run.
        std::chrono::nanoseconds wait = limited->wait ? *limited->wait : fal::jitter(steps[step]);
        ++step;
        wait = std::min<std::chrono::nanoseconds>(wait, r.timing().submit_wait_max);
        co_await on_pool(r, [&] { renote(r, run_id, film, RunStatus::Submitting, "Waiting for the model"); });
        co_await pause(wait);
        continue;
      }
      if (co_await cancelled(r, run_id, film, notes::never_charged)) co_return;
      co_await failed_with(r, run_id, film, RunStatus::Failed, "The model is busy (try again in a minute)",
                           "fal is rate limiting this key; try again shortly");
      co_return;
    }
    if (auto* refused = std::get_if<fal::submitted::Refused>(&outcome)) {
      if (co_await cancelled(r, run_id, film, notes::never_charged)) co_return;
      co_await failed_with(r, run_id, film, RunStatus::Failed, failure_note(refused->text), refused->text);
      co_return;
    }
    // The request may have reached fal before this failure, so the run becomes "unknown", and a
    // cancelled one is told it may be charged. The refusals and the missing connection around it
    // are certain, so they say nothing was made.
    if (auto* failed = std::get_if<fal::submitted::Failed>(&outcome)) {
      if (co_await cancelled(r, run_id, film, notes::may_be_charged)) co_return;
      co_await failed_with(r, run_id, film, RunStatus::Unknown, may_be_made, failed->text);
      co_return;
    }
    if (auto* unreached = std::get_if<fal::submitted::NoConnection>(&outcome)) {
      if (co_await cancelled(r, run_id, film, notes::never_charged)) co_return;
      co_await failed_with(r, run_id, film, RunStatus::Failed, "No connection. Nothing was made; try again.",
                           unreached->text);
      co_return;
    }
    if (std::holds_alternative<fal::submitted::StartDeadlinePassed>(outcome)) {
      if (co_await cancelled(r, run_id, film, notes::never_charged)) co_return;
      co_await failed_with(r, run_id, film, RunStatus::Failed,
                           "The model was too busy to start it. Nothing was charged; try again.",
                           "fal's start deadline passed");
      co_return;
    }
    // The other outcomes have returned or gone round the loop, so only `Accepted` is left, and it
    // ends the loop.
    accepted = std::get<fal::submitted::Accepted>(std::move(outcome)).handle;
  }

  const fal::Handle handle = std::move(*accepted);
  Result<bool> saved = co_await save_handles(runner, run_id, handle);
  // `save_handles` has already tried to mark the run "unknown". Without a stored handle there is
  // no polling, but the one in memory still serves to cancel at fal if the person cancelled.
  if (!saved) {
    spdlog::error("run {}: fal accepted it but its handle couldn't be saved: {}", run_id, saved.error());
    if (co_await cancelled(r, run_id, film, notes::may_be_charged)) {
      (void)co_await cancel_at_fal(out.client, handle.cancel_url);
    }
    co_return;
  }
  // True means the cancel came while the send was under way, before there was an address to cancel
  // at. It is passed on now, and the note depends on whether fal took it.
  if (saved.value()) {
    const bool taken = co_await cancel_at_fal(out.client, handle.cancel_url);
    co_await on_pool(
        r, [&] { renote(r, run_id, film, RunStatus::Cancelled, taken ? notes::making_sure : notes::may_be_charged); });
  } else {
    co_await on_pool(r, [&] { r.notify(run_id, film); });
  }
  // A cancelled run is polled as well, since fal accepted it and its request may still finish.
  co_await poll(runner, run_id);
}

}  // namespace quorvella_core::runs
