// A run's upkeep once it exists (cancelling, reconciling with fal's history, letting missing
// pictures go, fetching results again, hiding and showing it) and the lists of runs the
// library and the scene tabs page through; a run's settings back into the composer.

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/generate.hpp"
#include "core/api/pictures.hpp"
#include "core/api/run_ops.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_app::commands {

namespace runs_room {
namespace {

namespace outcome = quorvella_base::outcome;
using quorvella_core::repo::runs::RunCursor;

// Awaited on the core directly; the run id is enough, with no project asked for.
asio::awaitable<JsonAnswer> cancel_run(Args& a, Ctx& ctx) {
  auto run = a.need<std::string>("runId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::cancel_run(*ctx.core, std::move(run)));
}

// The outcome goes to the page as its text.
asio::awaitable<JsonAnswer> reconcile_run(Args& a, Ctx& ctx) {
  auto run = a.need<std::string>("runId");
  if (!a) co_return a.refusal();
  auto got = co_await api::reconcile_run(*ctx.core, std::move(run));
  // An error is passed on unchanged; value() is read below once success is known.
  if (!got) co_return outcome::failure(got.error());
  co_return outcome::success(boost::json::value(quorvella_core::runs::text(got.value())));
}

// Asks for the project as well as the run, unlike cancel_run and retry_download.
JsonAnswer settle_run(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::settle_run(core, project, run));
}

JsonAnswer retry_download(Args& a, const api::Core& core) {
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::retry_download(core, run));
}

// hide_run and unhide_run take the same two ids, so the page can undo one by sending the same
// arguments to the other.
JsonAnswer hide_run(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::hide_run(core, project, run));
}

JsonAnswer unhide_run(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::unhide_run(core, project, run));
}

// A missing `limit` goes on as absent; no default is chosen here.
JsonAnswer list_runs(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto limit = a.maybe<std::int64_t>("limit");
  if (!a) return a.refusal();
  return as_reply(api::list_runs(core, project, limit));
}

JsonAnswer liked_runs(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::liked_runs(core, project));
}

// Without `likedOnly` the value becomes false, so runs are listed whether liked or not; true
// narrows the list. `limit` is left absent when not given, as in list_runs.
JsonAnswer scene_runs(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto liked_only = a.maybe<bool>("likedOnly");
  auto limit = a.maybe<std::int64_t>("limit");
  if (!a) return a.refusal();
  return as_reply(api::scene_runs(core, project, scene, liked_only.value_or(false), limit));
}

// Adds two optional cursors to what scene_runs takes. `before` and `since` have the same type, so
// their order in the call matters: swapped, they would compile and page the wrong way. A first
// request can leave both out.
JsonAnswer scene_runs_page(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto liked_only = a.maybe<bool>("likedOnly");
  auto before = a.maybe<RunCursor>("before");
  auto since = a.maybe<RunCursor>("since");
  auto limit = a.maybe<std::int64_t>("limit");
  // One test covers all six reads, the optional ones included, and comes before value_or is used.
  if (!a) return a.refusal();
  return as_reply(api::scene_runs_page(core, project, scene, liked_only.value_or(false), before, since, limit));
}

// Hands back an earlier run's settings for the composer, found by project and run; it doesn't
// start a run itself.
JsonAnswer reuse_run(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::reuse_run(core, project, run));
}

// cancel_run and reconcile_run await the core and so take the third place; the other nine are
// plain handlers in the second.
constexpr Handler rows[] = {
    {"cancel_run", nullptr, cancel_run},
    {"reconcile_run", nullptr, reconcile_run},
    {"settle_run", settle_run},
    {"retry_download", retry_download},
    {"hide_run", hide_run},
    {"unhide_run", unhide_run},
    {"list_runs", list_runs},
    {"liked_runs", liked_runs},
    {"scene_runs", scene_runs},
    {"scene_runs_page", scene_runs_page},
    {"reuse_run", reuse_run},
};

}  // namespace
}  // namespace runs_room

// The array has static storage, so the view stays valid for the whole life of the program.
const std::span<const Handler> runs_handlers = runs_room::rows;

}  // namespace quorvella_app::commands
